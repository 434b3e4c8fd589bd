/*
 * Writes desktop entry files as program links, loads resource strings and formats file versions.
 * CreateLink builds the whole entry in memory, with EntryString and ExecArgument escaping its
 * values, and SaveFile then puts it in place in one step.
 */
#include "shell_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "m_exception.h"
#include "m_log.h"
#include "m_paths.h"
#include "version/version.h"

namespace {

// A value of type string in a desktop entry.
std::string EntryString(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// The program as the one argument of an Exec line: quoted, with the
// characters that quoting reserves escaped, "%" doubled, then escaped again
// as a string value.
std::string ExecArgument(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    // Two rounds of escaping apply: a$b becomes a\$b here, and EntryString then doubles the
    // backslash to a\\$b.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return EntryString(quoted);
}

HRESULT SaveFile(const std::string& path, const std::string& content) {
  // Made beside the target, since rename can't cross file systems. Readers see either the old file
  // or the complete new one.
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return HRESULT_FROM_WIN32(errno == ENOENT ? ERROR_PATH_NOT_FOUND : Win32FromErrno(errno));
  // mkostemp creates the file for its owner only; a link must be readable by others.
  bool ok = ::fchmod(fd, 0644) == 0;
  std::size_t done = 0;
  while (ok && done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that the final name doesn't point to content not yet on disk.
  ok = ok && ::fsync(fd) == 0;
  // Saved now because close and unlink may overwrite errno.
  int e = errno;
  ::close(fd);
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return S_OK;
  if (ok) e = errno;
  ::unlink(tmp.c_str());
  return HRESULT_FROM_WIN32(Win32FromErrno(e ? e : EIO));
}

}  // namespace

HRESULT CreateLink(const char* targetPath, const char* linkPath, const char* description, int iconIndex) {
  std::string target = targetPath ? targetPath : "";
  std::string link = linkPath ? linkPath : "";
  CString name = SGetFileName(link.c_str());
  // Cuts the extension but keeps a name whose only dot comes first: Client.desktop gives Client,
  // .client stays.
  if (int dot = name.ReverseFind('.'); dot > 0) name = name.Left(dot);
  std::string entry = "[Desktop Entry]\n";
  entry += "Type=Application\n";
  entry += "Version=1.0\n";
  entry += "Name=" + EntryString(name.GetString()) + "\n";
  entry += "Comment=" + EntryString(description ? description : "") + "\n";
  entry += "Exec=" + ExecArgument(target) + "\n";
  entry += "Icon=" + EntryString(std::string(SGetFileName(target.c_str()).GetString()) + "-" +
                                 std::to_string(iconIndex)) + "\n";
  entry += "Terminal=false\n";
  HRESULT hr = link.empty() ? E_INVALIDARG : SaveFile(link, entry);
  if (FAILED(hr))
    Q9LOG_WARNF("CreateLink", "Save failed: %1",
                SFormat("0x%llx", static_cast<unsigned long long>(static_cast<std::int64_t>(hr))));
  return hr;
}

CStringW loadStringFromResources(UINT id, HINSTANCE module) {
  const char* kWhere = "::loadStringFromResources";
  std::size_t bytes = 2000;
  for (int load = 0; load < 11; ++load, bytes += 10000) {
    std::vector<char16_t> buffer;
    try {
      buffer.resize(bytes / 2);
    } catch (const std::bad_alloc&) {
      Q9LOG_WARN(kWhere, "Failed to allocate memory");
      return CStringW();
    }
    int capacity = static_cast<int>(buffer.size());
    int n = LoadStringW(module, id, buffer.data(), capacity);
    if (n == 0) return CStringW();
    // LoadStringW cuts a long string to fit, so a full buffer may mean lost text. With 1000 units,
    // a length of 998 is accepted and 999 leads to another load with 10000 more bytes.
    if (n + 1 < capacity) return CStringW(buffer.data());
  }
  Q9LOG_WARNF(kWhere, "Resource is too big (allocated memory size: %1)", static_cast<unsigned>(bytes));
  return CStringW();
}

CString GetFileVersionText(const char* path, char separator) {
  q9ver::VersionNote note;
  if (!path || q9ver::ReadVersionNote(path, note) != 0) return CString();
  DWORD ms = note.fileMS, ls = note.fileLS;
  // Each DWORD packs two numbers, high half first: 0x00010002 and 0x0003000A give 1.2.3.10.
  CString text = SFormat("%u.%u.%u.%u", ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF);
  text.Replace('.', separator);
  return text;
}
