// Protected values and signed profile documents.
#include "UXMLFileData.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "m_crypted.h"
#include "m_log.h"
#include "m_paths.h"
#include "m_registry.h"
#include "m_xmltree.h"
#include "registry/registry.h"
#include "win/codepage.h"

namespace {

// The built-in entropies; an installation may set its own (see the header).
constexpr ProfileEntropy kValueEntropy = {{0x51, 0x39, 0x70, 0x76, 0xA3, 0x1E, 0x5C, 0x07, 0xD2, 0x48, 0x9B, 0x6F}};
constexpr ProfileEntropy kSignatureEntropy = {{0x51, 0x39, 0x73, 0x67, 0x2E, 0xC4, 0x81, 0x5A, 0x17, 0xF0, 0x3B, 0x96}};

// 64 MiB, which also keeps the file sizes that are cast to int for m_hash.Digest within range.
constexpr std::size_t kMaxFileBytes = 64 * 1024 * 1024;
constexpr DWORD kErrorFileInvalid = 1006;  // a file that cannot be mapped (an empty one)
constexpr int kPendingSuffix = 6;          // the XXXXXX of mkstemp

// The setting counts only when it is exactly as long as the entropy; a shorter one is not padded,
// nor a longer one cut.
ProfileEntropy EntropySetting(const char* name, const ProfileEntropy& builtIn) {
  ProfileEntropy e{};
  DWORD size = sizeof(e.bytes), type = 0;
  LSTATUS r = RegGetValueA(HKEY_LOCAL_MACHINE, kRemoteAccessKey, name, RRF_RT_REG_BINARY, &type, e.bytes, &size);
  if (r == ERROR_SUCCESS && size == sizeof(e.bytes)) return e;
  // A longer value arrives as ERROR_MORE_DATA, a shorter one as success with a smaller size. A
  // setting that is absent falls back without a warning.
  if (r == ERROR_SUCCESS || r == ERROR_MORE_DATA)
    Q9LOG_WARNF("GetProfileEntropy", "Setting %1 is not %2 bytes long: the built-in value is used", name,
                static_cast<unsigned long>(kProfileEntropyBytes));
  return builtIn;
}

// "a.xml" gives ".", "/a.xml" gives "/" and "/x/a.xml" gives "/x", so the result can always be
// opened as a folder.
std::string FolderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A rename is sure to survive a crash only once the folder itself is synced. This is best effort:
// failures are not reported.
void SyncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// A new file "TARGET.pending.XXXXXX" beside the target holding the bytes,
// synced; it takes the target's mode when the target exists, else 0600.
bool WritePending(const std::string& target, const void* data, std::size_t length, std::string& temp, int& error) {
  // mkstemp replaces the X characters in place, so temp ends up with the real name. Staying in the
  // target's folder keeps the later rename within one file system, where it replaces the target in
  // one step.
  temp = target + ".pending.XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    error = errno;
    return false;
  }
  bool ok = true;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && ::fchmod(fd, st.st_mode & 0777) != 0) ok = false, error = errno;
  const char* p = static_cast<const char*>(data);
  std::size_t done = 0;
  // write may take only part of the data, so the loop continues from what is done. A signal just
  // repeats the call, and a result of 0 becomes EIO so that the loop cannot spin forever.
  while (ok && done < length) {
    ssize_t n = ::write(fd, p + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false, error = n < 0 ? errno : EIO;
    else done += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the caller renames the file; otherwise a crash could leave the
  // target's name on incomplete content.
  if (ok && ::fsync(fd) != 0) ok = false, error = errno;
  // A close error is kept only when nothing failed earlier, so the first cause is the one
  // reported.
  if (::close(fd) != 0 && ok) ok = false, error = errno;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

// Whether a folder entry is a pending file of the target: "NAME" + infix + six characters.
bool IsPendingName(const std::string& entry, const std::string& name, const char* infix) {
  // The exact length keeps the two kinds apart from other files: for "a.xml" and ".pending." an
  // entry has 5 + 9 + 6 = 20 characters. "a.xml.sig.pending.Ab12Cd" does not match, because the
  // infix must follow the name directly.
  std::string prefix = name + infix;
  return entry.size() == prefix.size() + kPendingSuffix && entry.compare(0, prefix.size(), prefix) == 0;
}

// The pending files of the target that this user owns, as plain files.
std::vector<std::string> PendingFiles(const std::string& target, const char* infix) {
  std::vector<std::string> found;
  std::string folder = FolderOf(target), name = NameOf(target);
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return found;
  while (dirent* e = ::readdir(dir)) {
    if (!IsPendingName(e->d_name, name, infix)) continue;
    std::string path = folder + "/" + e->d_name;
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link is left out even when it leads to a
    // plain file.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) found.push_back(path);
  }
  ::closedir(dir);
  return found;
}

// Writes the low byte first whatever the machine's byte order: "A" becomes 41 00. No byte order
// mark or terminator is added; ReadSignature reverses this.
std::vector<BYTE> Utf16Bytes(const CString& text) {
  std::u16string wide = Utf8ToWide(text.GetString());
  std::vector<BYTE> bytes;
  bytes.reserve(wide.size() * 2);
  for (char16_t c : wide) {
    bytes.push_back(static_cast<BYTE>(c & 0xFF));
    bytes.push_back(static_cast<BYTE>(c >> 8));
  }
  return bytes;
}

HRESULT HresultFromErrno(int e) { return HRESULT_FROM_WIN32(Win32FromErrno(e)); }

}  // namespace

// Reading and writing a value must use the same entropy, so changing the setting makes values
// stored before unreadable. The same holds for signatures and their own setting.
ProfileEntropy GetProfileValueEntropy() { return EntropySetting("ProfileValueEntropy", kValueEntropy); }
ProfileEntropy GetProfileSignatureEntropy() { return EntropySetting("ProfileSignatureEntropy", kSignatureEntropy); }

// Tells UTF-16LE text from narrow bytes by its form: even length, one zero unit at the very end
// and only paired surrogates. 48 00 69 00 00 00 ("Hi") passes; the narrow "abc" with its NUL gives
// units 0x6261 and 0x0063 and fails, as the last is not zero.
bool IsProtectedTextUnicode(const BYTE* bytes, std::size_t length) {
  if (!bytes || length < 2 || length % 2 != 0) return false;
  std::size_t units = length / 2;
  auto unit = [bytes](std::size_t i) { return static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8); };
  if (unit(units - 1) != 0) return false;
  for (std::size_t i = 0; i + 1 < units; ++i) {
    char16_t c = unit(i);
    if (c == 0) return false;
    if (c >= 0xD800 && c <= 0xDBFF) {
      // The second half of a pair must come before the final zero unit, hence i + 2 rather than i
      // + 1.
      if (i + 2 >= units || unit(i + 1) < 0xDC00 || unit(i + 1) > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// MemoryMappedFile

HRESULT MemoryMappedFile::Load(const char* path) {
  // Not blocking on a pipe put in the file's place; only plain files are read.
  int fd = path ? ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
  if (fd < 0) {
    HRESULT hr = path ? HresultFromErrno(errno) : E_INVALIDARG;
    Q9LOG_ERRORF("MemoryMappedFile::Load", "Create() failed: %1 error", static_cast<int>(hr));
    return hr;
  }
  struct stat st {};
  HRESULT hr = S_OK;
  // The open descriptor is examined, not the path, so the check and the read concern the same file
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) hr = HresultFromErrno(errno);
  else if (!S_ISREG(st.st_mode)) hr = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  if (hr != S_OK) {
    ::close(fd);
    Q9LOG_ERRORF("MemoryMappedFile::Load", "Create() failed: %1 error", static_cast<int>(hr));
    return hr;
  }
  std::vector<BYTE> zeros;
  q9crypt::SecretBytes bytes;
  // An empty file is an error here, not an empty result; callers can count on at least one byte
  // after S_OK.
  if (st.st_size == 0) hr = HRESULT_FROM_WIN32(kErrorFileInvalid);
  else if (static_cast<std::size_t>(st.st_size) > kMaxFileBytes) hr = HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);
  else {
    // The zeros only give the secret buffer its size. The file is then read straight into that
    // buffer, with no plain copy elsewhere in this method.
    zeros.resize(static_cast<std::size_t>(st.st_size));
    bytes.Assign(zeros.data(), zeros.size());
    std::size_t got = 0;
    // Reads exactly the size fstat reported: a file that has shrunk fails with ERROR_HANDLE_EOF,
    // and bytes added since are not read.
    while (hr == S_OK && got < bytes.size()) {
      ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) hr = HresultFromErrno(errno);
      else if (n == 0) hr = HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);  // cut short meanwhile
      else got += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  if (hr != S_OK) {
    Q9LOG_ERRORF("MemoryMappedFile::Load", "MapFile() failed: %1 error", static_cast<int>(hr));
    return hr;
  }
  // The member changes only on success, so a failed Load leaves earlier content in place; call
  // Unload first when that must not remain.
  m_bytes = std::move(bytes);
  return S_OK;
}

void MemoryMappedFile::Unload() { m_bytes.Clear(); }

// ---------------------------------------------------------------------------
// UXMLFileData

bool UXMLFileData::ReadProtectedData(const char* text, const ProfileEntropy& entropy, q9crypt::SecretBytes& data) {
  // Cleared before any check, so a caller that ignores the result finds no data from an earlier
  // call.
  data.Clear();
  if (!m_bProtectionEnabled || !text) return false;
  CByteArray blob;
  if (Base64Decode(text, blob) <= 0) return false;
  if (!q9crypt::CryptUnprotectData(blob.GetData(), blob.GetSize(), entropy.bytes, sizeof(entropy.bytes),
                                   q9crypt::CRYPTPROTECT_UI_FORBIDDEN, data)) {
    Q9LOG_WARNF("UXMLFileData::ReadProtectedData", "Error decrypting data (CryptUnprotectData error: %1)",
                SGetLastErrorText());
    return false;
  }
  return true;
}

// The reverse of ReadProtectedData: protect, then encode as Base64. The text is emptied first and
// stays empty on failure. The caller picks the flags here, whereas reading always forbids prompts.
bool UXMLFileData::WriteProtectedData(const ProfileEntropy& entropy, DWORD flags, const void* data,
                                      std::size_t length, CString& text) {
  text.Empty();
  if (!m_bProtectionEnabled) return false;
  std::vector<BYTE> blob;
  if (!q9crypt::CryptProtectData(static_cast<const BYTE*>(data), length, u"data", entropy.bytes,
                                 sizeof(entropy.bytes), flags, blob)) {
    Q9LOG_WARNF("UXMLFileData::WriteProtectedData", "Error encrypting data (CryptProtectData error: %1)",
                SGetLastErrorText());
    return false;
  }
  Base64Encode(blob.data(), static_cast<int>(blob.size()), text);
  return true;
}

bool UXMLFileData::GetProtectedBlob(const char* path, q9crypt::SecretBytes& data) {
  data.Clear();
  if (!m_bProtectionEnabled) return false;
  CString text;
  GetValue(path, text);
  return ReadProtectedData(text, GetProfileValueEntropy(), data);
}

// Accepts both stored forms, UTF-16LE with a terminator or narrow bytes. True means the value
// could be decrypted; the text may still be empty.
bool UXMLFileData::GetProtectedString(const char* path, CString& text) {
  text.Empty();
  q9crypt::SecretBytes blob;
  if (!GetProtectedBlob(path, blob)) return false;
  if (IsProtectedTextUnicode(blob.data(), blob.size())) {
    std::vector<char16_t> wide(blob.size() / 2);
    for (std::size_t i = 0; i < wide.size(); ++i)
      wide[i] = static_cast<char16_t>(blob.data()[2 * i] | blob.data()[2 * i + 1] << 8);
    // Length -1 relies on the terminator that IsProtectedTextUnicode has just confirmed. The count
    // n includes the NUL, so n > 1 means there is text and n - 1 is its length.
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), -1, nullptr, 0);
    if (n > 1) {
      char* out = text.GetBuffer(n);
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), -1, out, n);
      text.ReleaseBuffer(n - 1);
    }
    // This vector is a plain copy of the secret, and its destructor would free the memory without
    // erasing it.
    WipeBuffer(wide.data(), wide.size() * sizeof(char16_t));
  } else {
    // Narrow bytes are taken up to the first zero, or to the end if there is none, and passed on
    // without conversion.
    std::size_t n = 0;
    while (n < blob.size() && blob.data()[n]) ++n;
    if (n) text.Append(reinterpret_cast<const char*>(blob.data()), static_cast<int>(n));
  }
  return true;
}

// Stores the bytes as given. UTF-16 text must include its terminating zero in length, or
// GetProtectedString will take it for narrow bytes. With protection disabled it fails instead of
// storing the value in the clear.
bool UXMLFileData::SetProtectedString(const char* path, DWORD flags, const void* data, std::size_t length) {
  if (!m_bProtectionEnabled) return false;
  CString text;
  return WriteProtectedData(GetProfileValueEntropy(), flags, data, length, text) && SetValue(path, text);
}

// ---------------------------------------------------------------------------
// UXMLSignedFileData

bool UXMLSignedFileData::ReadSignature(const char* path, q9crypt::SecretBytes& digest) {
  digest.Clear();
  if (!path) return false;
  MemoryMappedFile signature;
  if (signature.Load((std::string(path) + ".sig").c_str()) != S_OK) return false;
  // UTF-16LE Base64 text: every character of the alphabet is below 128.
  CString text;
  for (std::size_t i = 0; i + 1 < signature.Size(); i += 2) {
    // The whole unit is tested before it is narrowed: 0x0141 cut to eight bits would become 0x41,
    // a valid "A", whereas "?" is not in the Base64 alphabet.
    char16_t c = static_cast<char16_t>(signature.Data()[i] | signature.Data()[i + 1] << 8);
    text += c < 0x80 ? static_cast<char>(c) : '?';
  }
  return ReadProtectedData(text, GetProfileSignatureEntropy(), digest);
}

// Only a 16-byte digest can match. The lengths are compared before memcmp, so a short or empty
// digest gives false and is not read past its end.
bool UXMLSignedFileData::DigestMatches(const q9crypt::SecretBytes& digest, const MemoryMappedFile& document) {
  unsigned char actual[16];
  std::size_t bytes = static_cast<std::size_t>(m_hash.GetDigestBits() / 8);
  m_hash.Digest(actual, document.Data(), static_cast<int>(document.Size()));
  return bytes == sizeof(actual) && digest.size() == bytes && std::memcmp(digest.data(), actual, bytes) == 0;
}

// Hands back the very bytes that were checked. LoadUXMLEx parses those instead of reading the file
// again, so a change on disk after the check has no effect.
bool UXMLSignedFileData::CheckSignatureOf(const char* path, MemoryMappedFile& document) {
  document.Unload();
  q9crypt::SecretBytes digest;
  return ReadSignature(path, digest) && document.Load(path) == S_OK && DigestMatches(digest, document);
}

bool UXMLSignedFileData::CheckSignature(const char* path) {
  MemoryMappedFile document;
  return CheckSignatureOf(path, document);
}

bool UXMLSignedFileData::CompletePendingSave(const char* path) {
  // Only a pending document whose digest the signature file already holds is
  // taken: the save that wrote it got as far as replacing the signature.
  std::vector<std::string> pending = PendingFiles(path, ".pending.");
  q9crypt::SecretBytes digest;
  if (pending.empty() || !ReadSignature(path, digest)) return false;
  for (const std::string& candidate : pending) {
    MemoryMappedFile bytes;
    // Unreadable candidates and those with another digest are passed over and left in place, since
    // they may stem from saves that never reached the signature.
    if (bytes.Load(candidate.c_str()) != S_OK || !DigestMatches(digest, bytes)) continue;
    if (::rename(candidate.c_str(), path) != 0) {
      Q9LOG_ERRORF("UXMLSignedFileData::LoadUXMLEx", "Cannot complete the interrupted save of %1: %2", path,
                   std::strerror(errno));
      return false;
    }
    SyncFolder(FolderOf(path));
    Q9LOG_WARNF("UXMLSignedFileData::LoadUXMLEx", "Completed the interrupted save of %1", path);
    return true;
  }
  return false;
}

// m_iLoadState reports the signature verdict, not whether parsing worked; the return value tells
// that. An unsigned load skips the check and counts as kLoaded.
bool UXMLSignedFileData::LoadUXMLEx(const char* path, bool isSigned) {
  if (!isSigned) {
    m_iLoadState = kLoaded;
    return LoadUXML(path);
  }
  m_iLoadState = kNotLoaded;
  MemoryMappedFile document;
  bool valid = CheckSignatureOf(path, document);
  // A completed save puts another file at the path, so the document is loaded and checked afresh;
  // the earlier bytes are those that failed.
  if (!valid && path && CompletePendingSave(path)) valid = CheckSignatureOf(path, document);
  if (!valid) {
    Q9LOG_WARNF("UXMLSignedFileData::LoadUXMLEx", "Failed to check signature of file %1", path ? path : "");
    m_iLoadState = kSignatureInvalid;
    return false;
  }
  m_iLoadState = kLoaded;
  return LoadBuffer(reinterpret_cast<const char*>(document.Data()), document.Size());
}

// Hashes the file as read back from disk and protects the digest with the signature entropy, which
// ReadSignature needs to open it again.
bool UXMLSignedFileData::ComputeProtectedHash(const char* path, CString& text) {
  text.Empty();
  MemoryMappedFile file;
  if (file.Load(path) != S_OK) return false;
  unsigned char digest[16];
  m_hash.Digest(digest, file.Data(), static_cast<int>(file.Size()));
  bool ok = WriteProtectedData(GetProfileSignatureEntropy(), q9crypt::CRYPTPROTECT_UI_FORBIDDEN, digest,
                               static_cast<std::size_t>(m_hash.GetDigestBits() / 8), text);
  return ok && !text.IsEmpty();
}

// Writes a pending file and renames it over the old signature, so a reader finds either the old
// text or the new one, not a partial file.
bool UXMLSignedFileData::SaveHash(const char* signaturePath, const CString& text) {
  if (!signaturePath) return false;
  std::vector<BYTE> bytes = Utf16Bytes(text);
  std::string temp;
  int error = 0;
  if (!WritePending(signaturePath, bytes.data(), bytes.size(), temp, error)) {
    Q9LOG_WARNF("UXMLSignedFileData::SaveHash", "CreateFile failed: error %1",
                static_cast<unsigned>(Win32FromErrno(error)));
    return false;
  }
  if (::rename(temp.c_str(), signaturePath) != 0) {
    Q9LOG_WARNF("UXMLSignedFileData::SaveHash", "WriteFile failed: error %1",
                static_cast<unsigned>(Win32FromErrno(errno)));
    ::unlink(temp.c_str());
    return false;
  }
  SyncFolder(FolderOf(signaturePath));
  return true;
}

// Both new files are written in full before either old one is touched. Then the signature is
// replaced, and the document after it. A failure before the first rename leaves the old pair as it
// was; one between the renames leaves a pending document that LoadUXMLEx can put in place.
bool UXMLSignedFileData::SaveUXML(const char* target) {
  if (!m_bSigned) return UXMLFile::SaveUXML(target);
  if (!m_pTree || !m_pTree->Root() || !target) return false;
  std::string text, reason;
  // Serializing comes first, so a tree that cannot be written fails before there is a file to
  // clean up.
  if (!q9xml::SerializeForSave(*m_pTree, text, reason)) {
    Q9LOG_ERRORF("UXMLSignedFileData::SaveUXML", "Cannot write %1: %2", target, reason.c_str());
    return false;
  }
  const std::string document(target), signature = document + ".sig";
  std::string pendingDocument, pendingSignature;
  int error = 0;
  if (!WritePending(document, text.data(), text.size(), pendingDocument, error)) {
    Q9LOG_ERRORF("UXMLSignedFileData::SaveUXML", "Cannot write %1: %2", target, std::strerror(error));
    return false;
  }
  // The signature covers the bytes as they are stored.
  CString hash;
  if (!ComputeProtectedHash(pendingDocument.c_str(), hash)) {
    ::unlink(pendingDocument.c_str());
    return false;
  }
  std::vector<BYTE> bytes = Utf16Bytes(hash);
  if (!WritePending(signature, bytes.data(), bytes.size(), pendingSignature, error)) {
    Q9LOG_ERRORF("UXMLSignedFileData::SaveUXML", "Cannot write %1: %2", signature.c_str(), std::strerror(error));
    ::unlink(pendingDocument.c_str());
    return false;
  }
  const std::string folder = FolderOf(document);
  // The signature must go first. Its digest then identifies the pending document for
  // CompletePendingSave; the other way round, a crash would leave a new document beside an old
  // signature with nothing to recover from.
  if (::rename(pendingSignature.c_str(), signature.c_str()) != 0) {
    Q9LOG_ERRORF("UXMLSignedFileData::SaveUXML", "Cannot replace %1: %2", signature.c_str(), std::strerror(errno));
    ::unlink(pendingSignature.c_str());
    ::unlink(pendingDocument.c_str());
    return false;
  }
  // Puts the signature's rename on disk before the document's, so that a crash cannot keep only
  // the second one.
  SyncFolder(folder);
  if (::rename(pendingDocument.c_str(), document.c_str()) != 0) {
    // The pending document stays: the next signed load completes the save.
    Q9LOG_ERRORF("UXMLSignedFileData::SaveUXML", "Cannot replace %1: %2", target, std::strerror(errno));
    return false;
  }
  // The clean-up has to wait for this point, because until the document is replaced its pending
  // file is the only copy that fits the new signature.
  SyncFolder(folder);
  // Left-overs of saves that a crash cut short are of no use any more.
  for (const char* infix : {".pending.", ".sig.pending."})
    for (const std::string& stale : PendingFiles(document, infix)) ::unlink(stale.c_str());
  return true;
}

// Copies by way of serialized text, so the two documents share no nodes. If the source is empty or
// cannot be serialized, this document stays as it was.
bool UXMLSignedFileData::CopyFrom(UXMLFile& other) {
  if (!other.m_pTree || !other.m_pTree->Root()) return false;
  std::string text, reason;
  if (!q9xml::SerializeForSave(*other.m_pTree, text, reason)) {
    Q9LOG_ERRORF("UXMLSignedFileData::CopyFrom", "Cannot copy the document: %1", reason.c_str());
    return false;
  }
  m_iLoadState = kLoaded;
  return LoadBuffer(text.data(), text.size());
}
