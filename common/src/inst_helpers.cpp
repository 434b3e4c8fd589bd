/*
 * Turns Win32 error codes into text, splits paths and strings, creates nested folders and judges
 * file names by their spelling. Paths may carry either separator; those handed to lstat or mkdir
 * first pass through NativePath, which leaves only forward slashes. createSubFolder reports a
 * failed step through SetLastError, where SGetLastErrorText can pick it up. The two name checks
 * share HasControl and never touch the file system.
 */
#include "inst_helpers.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "m_log.h"

namespace q9inst {

namespace {
// Returns null for a code outside the table, which SGetErrorText takes as "print the numbers
// alone".
const char* SystemText(DWORD code) {
  switch (code) {
    case 0: return "The operation completed successfully.";
    case 2: return "The system cannot find the file specified.";
    case 3: return "The system cannot find the path specified.";
    case 5: return "Access is denied.";
    case 8: return "Not enough memory resources are available to process this command.";
    case 32: return "The process cannot access the file because it is being used by another process.";
    case 50: return "The request is not supported.";
    case 80: return "The file exists.";
    case 87: return "The parameter is incorrect.";
    case 112: return "There is not enough space on the disk.";
    case 123: return "The filename, directory name, or volume label syntax is incorrect.";
    case 183: return "Cannot create a file when that file already exists.";
    case 1223: return "The operation was canceled by the user.";
    case 0x800B0004u: return "The subject is not trusted for the specified action.";
    case 0x800B0100u: return "No signature was present in the subject.";
    case 0x800B0101u: return "A required certificate is not within its validity period.";
    case 0x800B0109u: return "A certificate chain processed, but terminated in a root certificate which is not trusted by the trust provider.";
    case 0x800B010Au: return "A certificate chain could not be built to a trusted root authority.";
    case 0x800B010Du: return "The root certificate is a testing certificate and the policy settings disallow test certificates.";
    case 0x800B0110u: return "The certificate is not valid for the requested usage.";
    case 0x800B0111u: return "The certificate was explicitly marked as untrusted by the user.";
    case 0x80096010u: return "The digital signature of the object did not verify.";
    case 0x80090006u: return "Invalid Signature.";
    case 0x80092009u: return "Cannot find the requested object.";
    default: return nullptr;
  }
}
}  // namespace

CString SGetErrorText(DWORD code) {
  CString s;
  // The decimal part is signed, so codes with the top bit set print negative: 0x800B0100 gives
  // "-2146762496 (0x800b0100) ", while 5 gives "5 (0x5) " and then its message.
  s.Format("%d (0x%x) ", static_cast<int>(code), code);
  if (const char* t = SystemText(code)) s += t;
  return s;
}

// Call it right after the failing call, before anything else can replace the last error.
CString SGetLastErrorText() { return SGetErrorText(GetLastError()); }

void SplitPath(const CString& path, CString& folder, CString& file) {
  int a = path.ReverseFind('/');
  int b = path.ReverseFind('\\');
  // The later of the two separators wins, so "a/b\c.txt" splits into "a/b\" and "c.txt". With
  // neither present both searches give a negative index.
  int at = a > b ? a : b;
  if (at < 0) {
    folder = "";
    file = path;
  } else {
    folder = path.Left(at) + "\\";
    file = path.Mid(at + 1);
  }
  // A last part of "." or ".." names a folder, so the whole path becomes the folder, here without
  // a closing backslash.
  if (file == "." || file == "..") {
    folder = path;
    file = "";
  }
}

// Returns the separator's index in the untrimmed text, or a negative number when there is none and
// everything goes to the left part. "key = value" split at '=' gives "key", "value" and 4. Pass a
// different object for left than for text, as left is written before text is read for the right
// part.
int SplitAt(const CString& text, CString& left, CString& right, char separator, bool noTrim, bool fromEnd) {
  int at = fromEnd ? text.ReverseFind(separator) : text.Find(separator);
  if (at < 0) {
    left = text;
    right = "";
  } else {
    left = text.Left(at);
    right = text.Mid(at + 1);
  }
  if (!noTrim) {
    left.TrimLeft();
    left.TrimRight();
    right.TrimLeft();
    right.TrimRight();
  }
  return at;
}

CString NativePath(const CString& path) {
  CString p = path;
  p.Replace('\\', '/');
  return p;
}

bool FileExists(const char* path) {
  if (!path || !*path) return false;
  // lstat looks at the entry itself, so a link counts as existing even if its target is gone, and
  // folders count too.
  struct stat st {};
  return lstat(NativePath(path).GetString(), &st) == 0;
}

// Creates each missing level of subPath below base. Returns 1 when the last level was newly made,
// 0 when it was already there or a step failed, and -1 for a null subPath.
int createSubFolder(const char* base, const char* subPath) {
  if (!subPath) {
    Q9LOG_WARN("createSubFolder()", "Invalid argument: a_name");
    return -1;
  }
  while (*subPath == '\\' || *subPath == '/') ++subPath;
  if (!*subPath) return 0;
  CString folder = base ? base : "";
  while (folder.GetLength() > 1 && (folder[folder.GetLength() - 1] == '\\' || folder[folder.GetLength() - 1] == '/'))
    folder = folder.Left(folder.GetLength() - 1);
  int created = 0;
  const char* p = subPath;
  while (*p) {
    const char* end = p;
    while (*end && *end != '\\' && *end != '/') ++end;
    // Doubled or trailing separators give an empty part, which is passed over: "a//b" makes two
    // levels.
    if (end > p) {
      folder += "\\";
      folder += CString(p, static_cast<int>(end - p), "");
      CString native = NativePath(folder);
      ERRORLOGLEVEL48("createSubFolder() - CreateDirectory(%s)\n", folder.GetString());
      if (mkdir(native.GetString(), 0755) == 0) {
        ERRORLOGLEVEL48("createSubFolder() - CreateDirectory(%s) succeed\n", folder.GetString());
        created = 1;
      } else if (errno == EEXIST) {
        struct stat st {};
        // Resets the result, so it speaks of the last level walked and not of a parent made
        // earlier.
        created = 0;
        if (lstat(native.GetString(), &st) == 0 && S_ISDIR(st.st_mode)) {
          ERRORLOGLEVEL48("createSubFolder() - CreateDirectory(%s) already exists\n", folder.GetString());
        } else {
          // A file (or link) of that name is in the way: the walk ends here.
          DWORD err = ERROR_ALREADY_EXISTS;
          Q9LOG_WARNF("createSubFolder()", "Failed to create folder %1 (result: %2)", folder, static_cast<int>(err));
          SetLastError(err);
          return 0;
        }
      } else {
        DWORD err = Win32FromErrno(errno);
        Q9LOG_WARNF("createSubFolder()", "Failed to create folder %1 (result: %2)", folder, static_cast<int>(err));
        SetLastError(err);
        return 0;
      }
    }
    p = *end ? end + 1 : end;
  }
  return created;
}

namespace {
bool HasControl(const char* name, int length) {
  // The cast to unsigned matters: with a signed char, UTF-8 bytes of 0x80 and above would be
  // negative and count as controls.
  for (int i = 0; i < length; ++i)
    if (static_cast<unsigned char>(name[i]) < 0x20) return true;
  return false;
}
}  // namespace

bool IsPlainFileName(const char* name, int length) {
  if (!name) return false;
  // A negative length means the name is zero-terminated. With an explicit length, an embedded zero
  // byte is refused by HasControl.
  if (length < 0) length = static_cast<int>(std::strlen(name));
  if (length == 0 || HasControl(name, length)) return false;
  std::string_view n(name, static_cast<std::size_t>(length));
  if (n == "." || n == "..") return false;
  return n.find_first_of("/\\:") == std::string_view::npos;
}

bool IsSafeRelativeName(const char* name, int length) {
  if (!name) return false;
  if (length < 0) length = static_cast<int>(std::strlen(name));
  if (length == 0 || HasControl(name, length)) return false;
  std::string_view n(name, static_cast<std::size_t>(length));
  if (n[0] == '\\' || n[0] == '/') return false;       // absolute or UNC
  if (n.find(':') != std::string_view::npos) return false;  // drive prefix or stream name
  std::size_t start = 0;
  while (start <= n.size()) {
    std::size_t end = n.find_first_of("/\\", start);
    std::string_view part = n.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Compares whole parts, so "a/../b" is refused while "a..b" passes. After a closing separator
    // start equals the size, where substr still gives an empty part.
    if (part == "..") return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // A name must end in a file, not in a folder.
  return n.back() != '\\' && n.back() != '/';
}

}  // namespace q9inst
