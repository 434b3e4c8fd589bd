/*
 * Prints the servers of a client profile to the console as a tab-separated table, or only checks
 * that a profile loads. Listing starts from the given path, or the per-user default when none is
 * given, and falls back to the setup profile found through the client's start command.
 */
#include "ProfileList.h"

#include <sys/stat.h>

#include <cstdio>

#include "ClientProcess.h"
#include "ControlProgram.h"
#include "m_paths.h"
#include "m_xml.h"

namespace solictl {

namespace {

// The format must hold exactly one %s. Profile text is passed as the argument, so a percent sign
// in it prints unchanged.
void Print(const char* format, const std::string& text) {
  std::printf(format, text.c_str());
  std::fflush(stdout);
}
void Print(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string DefaultProfilePath() {
  CString appData = SGetSpecialFolderPath(CSIDL_APPDATA);
  if (appData.IsEmpty()) return std::string();
  return std::string(SAddBackslash(appData).GetString()) + "Halbrook/VPN/client.q9c";
}

// Empty only without a start command. The machine-wide file is tested for existence, the one
// beside the program is not, so the caller's load must handle a missing file.
std::string SetupProfilePath(const std::string& startCommand) {
  if (startCommand.empty()) return std::string();
  // Where the client reads it: the machine's application data, else beside the program.
  CString common = SGetSpecialFolderPath(CSIDL_COMMON_APPDATA);
  if (!common.IsEmpty()) {
    std::string machine = std::string(SAddBackslash(common).GetString()) + "Halbrook/Halvern Client/config.q9c";
    if (IsFile(machine)) return machine;
  }
  std::vector<std::string> argv = ClientArgumentVector(startCommand, {});
  std::string program = argv.empty() ? startCommand : argv[0];
  std::size_t slash = program.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : program.substr(0, slash);
  std::string path = folder + "/config.q9c";
  std::string out;
  // Quotes around the program's path must not end up in the file name.
  for (char c : path)
    if (c != '"') out.push_back(c);
  return out;
}

// On success the result word is left untouched; each failing return sets it first.
bool PrintProfileServers(const std::string& path, bool checkOnly, std::uint32_t* resultWord) {
  UXMLFile file;
  if (checkOnly) {
    if (!path.empty() && file.LoadUXML(path.c_str())) return true;
    *resultWord = CTRL_WRONG_VALUE;
    return false;
  }
  std::string profile = path;
  if (profile.empty()) {
    profile = DefaultProfilePath();
    if (!profile.empty()) Print("Data from default profile:\n");
  }
  if (profile.empty() || !file.LoadUXML(profile.c_str())) {
    Print("Warning: Can't read from default profile!\n");
    Print("Data from setup profile:\n");
    std::string command = GetClientStartCommand();
    if (command.empty()) {
      *resultWord = CTRL_NOT_REACHED;
      return false;
    }
    if (!file.LoadUXML(SetupProfilePath(command).c_str())) {
      Print("Error: can not load profile");
      *resultWord = CTRL_WRONG_VALUE;
      return false;
    }
  }
  Print("\nName\tAddress\tPort\tDescription");
  Print("\n");
  // Entries count from 0 and the first missing or empty address ends the list: with items 0, 1 and
  // 3, two rows print.
  for (int n = 0;; ++n) {
    std::string entry = "PROFILE\\SERVERS\\SITEM[" + std::to_string(n) + "]";
    CString address;
    if (!file.GetValue((entry + "\\ADDRESS").c_str(), address) || address.IsEmpty()) break;
    std::string a = address.GetString();
    // "gate:8443" prints as gate and 8443; plain "gate" gets port 443.
    std::size_t colon = a.find(':');
    if (colon != std::string::npos) {
      Print("%s\t", a.substr(0, colon));
      Print("%s\t", a.substr(colon + 1));
    } else {
      Print("%s\t", a);
      Print("443\t");
    }
    CString alias;
    if (file.GetValue((entry + "\\ALIAS").c_str(), alias) && !alias.IsEmpty()) Print("%s\t", std::string(alias.GetString()));
    Print("\n");
  }
  return true;
}

}  // namespace solictl
