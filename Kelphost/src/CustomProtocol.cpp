/*
 * Makes a program the handler of a URL scheme on a freedesktop system, for one user or for the
 * whole machine, and takes that back. Registration removes the previous one, writes a desktop
 * entry into the applications folder, makes it the default for the scheme's MIME type and
 * refreshes the folder's cache. The default is edited straight into the machine's list but set
 * through xdg-mime for the user. Both directions derive the entry's file name from the scheme
 * alone, so removal finds what registration wrote only while that derivation stays the same.
 */
#include "CustomProtocol.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "m_exception.h"
#include "m_log.h"
#include "m_paths.h"
#include "m_registry.h"
#include "m_wide.h"
#include "process/process.h"

namespace q9 {
namespace CustomProtocol {

namespace {

constexpr const char* kSource = "registerAsHandler";
constexpr const char* kDefaultSection = "[Default Applications]";

[[noreturn]] void Fail(int code) { Q9_THROW(code, kSource, SGetErrorText(static_cast<DWORD>(code))); }

// The fallback covers a missing key, a missing or empty value, a type that is not a string and a
// value too long for the buffer.
std::string MachineSetting(const char* name, const char* fallback) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return fallback;
  char buffer[4096] = {};
  // One byte is held back, so the zero-filled buffer ends in a NUL even when the stored string has
  // none.
  DWORD type = 0, size = sizeof buffer - 1;
  LONG rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || buffer[0] == '\0') return fallback;
  return buffer;
}

// Only an absolute path in the variable counts; a relative or empty one gives way to the folder
// under HOME, so HOME=/home/u yields /home/u/.local/share.
std::string XdgHome(const char* variable, const char* underHome) {
  const char* value = std::getenv(variable);
  if (value && value[0] == '/') return value;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + underHome;
}

std::string Mime(const std::string& scheme) { return "x-scheme-handler/" + scheme; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes the file whole or not at all (a temporary file beside it, then
// rename); 0 or the errno of what failed.
int WriteAtomically(const std::string& path, const std::string& text) {
  std::error_code ec;
  std::filesystem::path target(path);
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return ec.value();
  // The temporary file lies in the target's own folder because rename replaces a file in one step
  // only within one filesystem.
  std::string temp = path + ".XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) return errno;
  int error = 0;
  // mkstemp creates the file readable by its owner alone; other users must be able to read
  // machine-wide entries.
  if (fchmod(fd, 0644) != 0) error = errno;
  // A write may take only part of the text, so the loop goes on from what is done; EINTR leaves
  // error at 0 and is tried again.
  for (std::size_t done = 0; !error && done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno != EINTR) error = errno;
      continue;
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (!error && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && !error) error = errno;
  if (!error && rename(name.data(), path.c_str()) != 0) error = errno;
  if (error) unlink(name.data());
  return error;
}

// Runs a tool from PATH; 0, ENOENT when it is not installed, the errno of a
// failed start, or EIO when it reports a failure.
int RunTool(const std::vector<std::string>& args) {
  q9proc::StartOptions options;
  options.searchPath = true;
  options.discardOutput = true;
  options.discardErrors = true;
  options.closeOtherDescriptors = true;
  q9proc::RunResult r = q9proc::Run(args, std::chrono::seconds(60), options, nullptr, SIGKILL);
  // A failed start without an errno becomes EIO, so 0 keeps meaning success.
  if (r.result == q9proc::WaitResult::Failed) return r.error ? r.error : EIO;
  if (r.result != q9proc::WaitResult::Exited || r.exitCode != 0) return EIO;
  return 0;
}

// The tool is optional, so ENOENT passes silently; other failures are logged and do not undo the
// registration.
void RefreshCache(const std::string& folder) {
  int rc = RunTool({"update-desktop-database", folder});
  if (rc != 0 && rc != ENOENT) Q9LOG_WARN(kSource, "update-desktop-database failed for", folder.c_str());
}

// Escapes one argument of an Exec line: quoted, with '"', '`', '$' and '\'
// escaped inside the quotes, then '\' doubled and '%' doubled as the entry's
// string rules ask.
std::string QuotedExecArgument(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // The second pass is separate because a reader undoes the string escapes first and the quoting
  // after. The path /opt/a$b becomes "/opt/a\$b" in the first pass and "/opt/a\\$b" here; one
  // backslash in the path ends up as four.
  std::string result;
  for (char c : quoted) {
    if (c == '\\') result += '\\';
    if (c == '%') result += '%';
    result += c;
  }
  return result;
}

bool OnlySectionNames(const std::string& list) {
  std::istringstream in(list);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '[') return false;
  return true;
}

bool HoldsDesktopEntries(const std::string& folder) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".desktop") return true;
  return false;
}

bool HasControl(const std::string& text) {
  // Read as unsigned, since UTF-8 bytes from 0x80 up could otherwise be negative and count as
  // control characters.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

std::string DesktopFileName(const std::string& scheme) {
  std::string base;
  for (char c : scheme)
    if (c != '-') base += c;
  return base + "-handler.desktop";
}

// The %u stands outside the quoted argument with a single '%', as the launcher replaces it with
// the URL. The description goes in as it is, so the caller must rule out line breaks first.
std::string DesktopEntry(const std::string& scheme, const std::string& description, const std::string& handlerPath) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=URL:" + description + "\n"
         "Exec=" + QuotedExecArgument(handlerPath) + " %u\n"
         "MimeType=" + Mime(scheme) + ";\n"
         "NoDisplay=true\n";
}

// Drops the type's lines from the default section and adds one for the entry; an empty entry
// therefore means removal. Lines for the same type in other sections stay.
std::string SetDefaultIn(const std::string& list, const std::string& mime, const std::string& entry) {
  std::vector<std::string> lines;
  std::istringstream in(list);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::string prefix = mime + "=";
  std::vector<std::string> out;
  bool inDefault = false, found = false;
  std::size_t sectionEnd = std::string::npos;  // where the default section's last entry ends
  for (const std::string& line : lines) {
    if (!line.empty() && line[0] == '[') {
      inDefault = line == kDefaultSection;
      if (inDefault) found = true;
      out.push_back(line);
      // The heading itself sets the mark, so a section without entries takes the new line right
      // below it.
      if (inDefault) sectionEnd = out.size();
      continue;
    }
    if (inDefault && line.compare(0, prefix.size(), prefix) == 0) continue;
    out.push_back(line);
    // Blank lines do not move the mark: with a heading, one entry, a blank and the next heading it
    // stays at 2, and the new line goes in before the blank.
    if (inDefault && !line.empty()) sectionEnd = out.size();
  }
  if (!entry.empty()) {
    if (found) {
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(sectionEnd), prefix + entry);
    } else {
      if (!out.empty() && !out.back().empty()) out.push_back("");
      out.push_back(kDefaultSection);
      out.push_back(prefix + entry);
    }
  }
  std::string text;
  for (const std::string& line : out) text += line + "\n";
  return text;
}

std::string ApplicationsFolder(bool machine) {
  if (machine) return MachineSetting("ApplicationsFolder", kDefaultApplicationsFolder);
  return XdgHome("XDG_DATA_HOME", "/.local/share") + "/applications";
}

std::string MimeAppsList(bool machine) {
  if (machine) return MachineSetting("MimeAppsList", kDefaultMimeAppsList);
  return XdgHome("XDG_CONFIG_HOME", "/.config") + "/mimeapps.list";
}

void unregisterAsHandler(const CStringW& scheme, bool machine) {
  std::string s = Narrow(scheme).GetString();
  std::string folder = ApplicationsFolder(machine);
  std::string list = MimeAppsList(machine);
  std::error_code ec;
  // Whether an entry file was really deleted decides below if the cache needs any work.
  bool removed = std::filesystem::remove(folder + "/" + DesktopFileName(s), ec);
  if (std::filesystem::exists(list, ec)) {
    std::string before = ReadFile(list);
    std::string after = SetDefaultIn(before, Mime(s), "");
    // The user's list that holds nothing but section names says nothing:
    // it goes, as it was before the registration made it.
    if (!machine && after != before && OnlySectionNames(after)) {
      std::filesystem::remove(list, ec);
    } else if (after != before) {
      WriteAtomically(list, after);
    }
  }
  if (!removed) return;
  // The user's folder left without any entry keeps no cache of them, and
  // goes when nothing else is in it.
  if (!machine && !HoldsDesktopEntries(folder)) {
    std::filesystem::remove(folder + "/mimeinfo.cache", ec);
    // The cache file has to go first, or the folder would never count as empty.
    if (std::filesystem::is_empty(folder, ec)) std::filesystem::remove(folder, ec);
    return;
  }
  RefreshCache(folder);
}

void registerAsHandler(const CStringW& scheme, const CStringW& description, const CStringW& handlerPath, bool machine) {
  // This may delete the user's folder; WriteAtomically creates it again.
  unregisterAsHandler(scheme, machine);
  std::string s = Narrow(scheme).GetString();
  std::string path = Narrow(handlerPath).GetString();
  std::string text = Narrow(description).GetString();
  // A line break would end the entry's line and start another key.
  if (HasControl(path) || HasControl(text) || HasControl(s)) Fail(EINVAL);
  std::string folder = ApplicationsFolder(machine);
  std::string entry = DesktopFileName(s);
  // The entry is written before anything names it as the default.
  if (int rc = WriteAtomically(folder + "/" + entry, DesktopEntry(s, text, path))) Fail(rc);
  if (machine) {
    std::string list = MimeAppsList(machine);
    std::error_code ec;
    std::string before = std::filesystem::exists(list, ec) ? ReadFile(list) : std::string();
    if (int rc = WriteAtomically(list, SetDefaultIn(before, Mime(s), entry))) Fail(rc);
  } else if (int rc = RunTool({"xdg-mime", "default", entry, Mime(s)})) {
    Fail(rc);
  }
  RefreshCache(folder);
}

}  // namespace CustomProtocol
}  // namespace q9
