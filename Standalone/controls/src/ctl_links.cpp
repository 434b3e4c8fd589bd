/*
 * Opens the address of a clicked link. GotoURL sends an APP: address to one of the commands it is
 * given and a web address to OpenWithShell. If that fails, it runs the command registered for .htm
 * files through RunOpenCommand.
 */
#include "ctl_links.h"

#include <strings.h>

#include <chrono>

#include "m_strings.h"
#include "process/process.h"
#include "registry/registry.h"

namespace q9ctl {

namespace {

std::string DefaultValue(HKEY root, const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  char buf[2048];
  DWORD size = sizeof(buf), type = 0;
  std::string value;
  // The null value name reads the key's default value. One longer than buf makes the query fail,
  // and the result is empty.
  if (RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(buf), &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ) && size > 0) {
    value.assign(buf, size);
    // Registry strings may be stored with or without a terminator, so the text is cut at the first
    // zero byte if there is one.
    value.resize(value.find('\0') == std::string::npos ? value.size() : value.find('\0'));
  }
  RegCloseKey(key);
  return value;
}

bool StartsNoCase(const std::string& s, const char* prefix) {
  return strncasecmp(s.c_str(), prefix, std::char_traits<char>::length(prefix)) == 0;
}

}  // namespace

bool OpenWithShell(const std::string& address) {
  q9proc::StartOptions options;
  options.searchPath = true;
  q9proc::Process p;
  if (p.Start({"xdg-open", address}, options) != 0) return false;
  // The opener ends soon after handing the address on; one that is still
  // running after the wait has started something and is left to run.
  q9proc::WaitResult r = p.Wait(kOpenerWait);
  // A failure code counts as not opened, which lets GotoURL try the registered command.
  if (r == q9proc::WaitResult::Exited) return p.ExitCode() == 0;
  return r == q9proc::WaitResult::TimedOut;
}

// Takes two steps: the default value of .htm names a class, and that class holds the open command.
std::string HtmOpenCommand() {
  std::string cls = DefaultValue(HKEY_CLASSES_ROOT, ".htm");
  if (cls.empty()) return {};
  return DefaultValue(HKEY_CLASSES_ROOT, cls + "\\shell\\open\\command");
}

bool RunOpenCommand(const std::string& command, const std::string& address) {
  std::string c = command;
  // The placeholder is removed rather than filled in. The quoted form goes first, since removing
  // %1 alone would leave an empty quoted argument.
  std::size_t at = c.find("\"%1\"");
  if (at != std::string::npos) {
    c.erase(at, 4);
  } else if ((at = c.find("%1")) != std::string::npos) {
    c.erase(at, 2);
  }
  std::vector<std::string> args = SplitCommandLine(c.c_str());
  if (args.empty() || args[0].empty()) return false;
  // Added after the split, so the address stays one argument whatever it contains.
  args.push_back(address);
  q9proc::StartOptions options;
  options.searchPath = true;
  q9proc::Process p;
  if (p.Start(args, options) != 0) return false;
  p.Release();
  return true;
}

bool GotoURL(const std::string& address, const std::vector<AppCommandTarget>& commands) {
  std::string a = address;
  bool quoted = !a.empty() && a[0] == '"';
  if (StartsNoCase(quoted ? a.substr(1) : a, "APP:")) {
    // Skips "APP:" and the quote before it, if any; quotes around the name itself are removed
    // next.
    std::string name = a.substr(quoted ? 5 : 4);
    if (!name.empty() && name[0] == '"') name.erase(0, 1);
    if (!name.empty() && name.back() == '"') name.pop_back();
    // A command needs a matching name and an exists callback that answers true; otherwise the
    // search goes on. An APP: address without a match fails here and is not tried as a web
    // address.
    for (const AppCommandTarget& c : commands)
      if (strcasecmp(c.name.c_str(), name.c_str()) == 0 && c.exists && c.exists()) {
        if (c.send) c.send();
        return true;
      }
    return false;
  }
  while (!a.empty() && a.front() == '"') a.erase(0, 1);
  while (!a.empty() && a.back() == '"') a.pop_back();
  if (!StartsNoCase(a, "http://") && !StartsNoCase(a, "https://") && !StartsNoCase(a, "ftp://")) return false;
  if (OpenWithShell(a)) return true;
  std::string command = HtmOpenCommand();
  return !command.empty() && RunOpenCommand(command, a);
}

}  // namespace q9ctl
