// The two sections of a logon run and their byte layouts.
#include "SharedLogonData.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "m_log.h"
#include "m_paths.h"
#include "win/codepage.h"

using UrlCookieHelper::ReadText;
using UrlCookieHelper::ReadU32;
using UrlCookieHelper::WriteText;
using UrlCookieHelper::WriteU32;

namespace {

// The fixed part of the handle section's name.
constexpr const char* kHandleSectionGuid = "{6B1E29C4-8A53-4F0D-B7E2-93C5D1A04F68}";

// Reads errno, so it has to come straight after the failing call: the logging that follows in the
// callers could change it.
DWORD LastErrno() { return Win32FromErrno(errno); }

// A null text counts as length zero, so the limit checks let absent texts through.
std::size_t Length(const char16_t* text) { return text ? std::char_traits<char16_t>::length(text) : 0; }

// Zeroes a range of the section: whole pages go back to the system (they read
// as zero afterwards), the rest is overwritten.
void ZeroRange(int fd, std::uint8_t* view, std::size_t offset, std::size_t length) {
  if (!length) return;
  // Callers pass -1 as the descriptor to force the overwrite below. The punch keeps the file size,
  // so the mapping stays valid over its whole length. If the file system refuses it, control falls
  // to the loop and the range is zeroed either way.
  if (fd >= 0 && length >= 4096 &&
      ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                  static_cast<off_t>(length)) == 0)
    return;
  // Volatile stores keep the compiler from dropping writes to memory that is not read again, as
  // when the view is unmapped right after.
  volatile std::uint8_t* p = view + offset;
  for (std::size_t i = 0; i < length; ++i) p[i] = 0;
}

// Stores the low word first: 0x0000000100000002 becomes the words 2 and 1. A negative value keeps
// its bits on the way through the unsigned type.
void WriteI64(std::uint8_t* at, std::int64_t value) {
  auto u = static_cast<std::uint64_t>(value);
  WriteU32(at, static_cast<std::uint32_t>(u));
  WriteU32(at + 4, static_cast<std::uint32_t>(u >> 32));
}

// Joins the words in the order WriteI64 stores them. The high word is widened before the shift,
// since shifting a 32-bit value by 32 is undefined.
std::int64_t ReadI64(const std::uint8_t* at) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(ReadU32(at)) |
                                   static_cast<std::uint64_t>(ReadU32(at + 4)) << 32);
}

// A null text leaves the field as it was. In a fresh section that is zero bytes, which read back
// as an empty text.
void WriteGiven(std::uint8_t* view, std::size_t offset, const char16_t* text) {
  if (text) WriteText(view + offset, text);
}

// Overwrites the characters before clear(), which sets the length to zero but need not touch the
// old contents. The current length bounds the wipe, so it has to come before anything shortens the
// text.
void Wipe(std::u16string& text) {
  if (!text.empty()) {
    volatile char16_t* p = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
  }
  text.clear();
}

// The cookies of the map into a block, a slot per URL (at most 50), records
// that fit their fields only (at most 32); answers the slots written.
std::uint32_t WriteCookieBlock(std::uint8_t* block, const UrlCookieHelper::CookieMap& map) {
  using namespace UrlCookieHelper;
  std::uint32_t slot = 0;
  for (const auto& entry : map) {
    if (slot >= kSlots) break;
    std::u16string url = Utf8ToWide(entry.first.GetString());
    // A skipped entry uses up no slot, so the written slots stay without gaps; ReadCookieBlock
    // stops at the first slot that has no URL.
    if (url.empty() || url.size() >= kUrlChars) continue;
    std::uint8_t* at = block + slot * kSlotSize;
    std::uint32_t n = 0;
    for (const CookieRecord& r : entry.second) {
      if (n >= kRecordsPerSlot) break;
      // A record that does not fit leaves n alone, so the stored records stay packed from index 0
      // and n is their exact count.
      if (!RecordFits(r)) continue;
      WriteRecord(at + kSlotRecords + n * kRecordSize, r);
      ++n;
    }
    // Written even when n is 0. Such a slot still counts in the result, and ReadCookieBlock passes
    // over it.
    WriteText(at + kSlotUrl, url);
    WriteU32(at + kSlotCount, n);
    ++slot;
  }
  return slot;
}

}  // namespace

// Translates a descriptor of this process into the number the child knows it by: with the pair {7,
// 3} in descriptors, 7 gives 3. Nothing is duplicated here; -1 means the descriptor is not listed,
// which the setters report as a failed duplication.
int LogonUIChild::ChildDescriptor(int fd) const {
  // The test for fd >= 0 keeps a pair whose own side is -1 from matching an absent descriptor.
  for (const auto& [mine, theirs] : descriptors)
    if (mine == fd && fd >= 0) return theirs;
  return -1;
}

// ---- the handle section ------------------------------------------------------------------

SharedHandleData::SharedHandleData(DWORD processId) : m_processId(processId) {
  // Only logged: the object is still built, and its section name ends in "-0".
  if (!processId) Q9LOG_WARN("SharedHandleData::SharedHandleData", "dwProcessId is 0");
}

// Close copes with a half-open object, so a create or open that failed midway is cleaned up here.
SharedHandleData::~SharedHandleData() { Close(); }

// Both sides have to use the same process id to meet: the name is a slash, the fixed identifier, a
// hyphen and the id in decimal.
std::string SharedHandleData::SectionName(DWORD processId) {
  return std::string("/") + kHandleSectionGuid + "-" + std::to_string(static_cast<unsigned long>(processId));
}

DWORD SharedHandleData::CreateSection() {
  // One object holds one section at a time. When sizing or mapping fails below, the descriptor
  // stays in m_fd, so another attempt needs Close first.
  if (m_fd >= 0 || m_view) {
    Q9LOG_ERROR("SharedHandleData::CreateSection", "section is already created");
    return ERROR_INVALID_STATE;
  }
  std::string name = SectionName(m_processId);
  // O_EXCL makes the call fail when the name exists instead of joining a section made by someone
  // else. Mode 0600 is what OpenSection later insists on.
  m_fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (m_fd < 0 && errno == EEXIST) {
    // The process has only just started: a section of its id is a leftover
    // of an earlier process of that id whose starter went away first.
    ::shm_unlink(name.c_str());
    // Still exclusive: if the name is taken again after the unlink, the create fails rather than
    // sharing that section.
    m_fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  }
  if (m_fd < 0) {
    DWORD error = LastErrno();
    Q9LOG_ERRORF("SharedHandleData::CreateSection", "CreateFileMapping failed (error %1)", static_cast<unsigned long>(error));
    return error;
  }
  // Set as soon as the name exists, so that Close also removes the name when sizing or mapping
  // fails below.
  m_created = true;
  // A new shared memory object has length zero, and touching a mapping past its end raises SIGBUS.
  // The added bytes read as zero.
  if (::ftruncate(m_fd, kSize) != 0) {
    DWORD error = LastErrno();
    Q9LOG_ERRORF("SharedHandleData::CreateSection", "CreateFileMapping failed (error %1)", static_cast<unsigned long>(error));
    return error;
  }
  void* view = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
  if (view == MAP_FAILED) {
    DWORD error = LastErrno();
    Q9LOG_ERRORF("SharedHandleData::CreateSection", "MapViewOfFile failed (error %1)", static_cast<unsigned long>(error));
    return error;
  }
  m_view = static_cast<std::uint8_t*>(view);
  return 0;
}

// The reading side. The view is mapped read-only, so SetInputData belongs to the object that
// created the section; m_created stays false, so Close leaves the name alone here.
DWORD SharedHandleData::OpenSection() {
  if (m_fd >= 0 || m_view) {
    Q9LOG_ERROR("SharedHandleData::OpenSection", "section is already opened");
    return ERROR_INVALID_STATE;
  }
  std::string name = SectionName(m_processId);
  int fd = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
  struct stat st {};
  // The mask 077 covers the group and other bits: mode 0600 passes, 0640 does not. The size is
  // checked before mapping because a read past the object's end raises SIGBUS.
  if (fd >= 0 && (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) ||
                  static_cast<std::size_t>(st.st_size) < kSize)) {
    // Only a section of this user's, private to it, is taken.
    ::close(fd);
    fd = -1;
    // Sends a refused section down the same path as a failed shm_open. It is set after close,
    // which could overwrite errno.
    errno = EACCES;
  }
  if (fd < 0) {
    DWORD error = LastErrno();
    Q9LOG_ERRORF("SharedHandleData::OpenSection", "OpenFileMapping failed (error %1)", static_cast<unsigned long>(error));
    return error;
  }
  m_fd = fd;
  // Read once: the name has done its work.
  ::shm_unlink(name.c_str());
  // The object outlives its name until the last descriptor and mapping are gone, so m_fd can still
  // be mapped. A second object opening the same id finds no name any more.
  void* view = ::mmap(nullptr, kSize, PROT_READ, MAP_SHARED, m_fd, 0);
  if (view == MAP_FAILED) {
    DWORD error = LastErrno();
    Q9LOG_ERRORF("SharedHandleData::OpenSection", "MapViewOfFile failed (error %1)", static_cast<unsigned long>(error));
    return error;
  }
  m_view = static_cast<std::uint8_t*>(view);
  return 0;
}

// Tells the child where the logon data section is, by the number the descriptor has in the child
// and not the one it has here. The pair must therefore be in the target's descriptors before this
// call.
DWORD SharedHandleData::SetInputData(const LogonUIChild* target, int sharedLogonData) {
  if (!target) {
    Q9LOG_ERROR("SharedHandleData::SetInputData", "hTargetProcessHandle is NULL");
    return ERROR_INVALID_PARAMETER;
  }
  if (sharedLogonData < 0) {
    Q9LOG_ERROR("SharedHandleData::SetInputData", "hSharedLogonData is NULL");
    return ERROR_INVALID_PARAMETER;
  }
  if (!m_view) {
    Q9LOG_ERROR("SharedHandleData::SetInputData", "section is not mapped");
    return ERROR_INVALID_STATE;
  }
  int theirs = target->ChildDescriptor(sharedLogonData);
  if (theirs < 0) {
    Q9LOG_ERRORF("SharedHandleData::SetInputData", "DuplicateHandle failed (%1)", SGetErrorText(ERROR_INVALID_HANDLE));
    return ERROR_INVALID_DATA;
  }
  // The layout is three words: 4, 0 and the child's descriptor number. GetInputData takes exactly
  // this 4 and 0, so both methods have to change together.
  WriteU32(m_view, 4);
  WriteU32(m_view + 4, 0);
  WriteU32(m_view + 8, static_cast<std::uint32_t>(theirs));
  return 0;
}

// Answers the bare number and takes no ownership of the descriptor; SharedLogonData::OpenSection
// does that. With a null pointer only the format is checked.
DWORD SharedHandleData::GetInputData(int* sharedLogonData) {
  if (!m_view) {
    Q9LOG_ERROR("SharedHandleData::GetInputData", "section is not mapped");
    return ERROR_INVALID_STATE;
  }
  // A fresh section is all zeros, so one that SetInputData has not filled fails on the first word.
  if (ReadU32(m_view) != 4 || ReadU32(m_view + 4) != 0) {
    Q9LOG_ERROR("SharedHandleData::GetInputData", "incorrect data format");
    return ERROR_INVALID_DATA;
  }
  if (sharedLogonData) *sharedLogonData = static_cast<int>(ReadU32(m_view + 8));
  return 0;
}

// Can be called repeatedly and after a failed create or open: each part is released only if it is
// there, and the fields are reset at the end.
void SharedHandleData::Close() {
  if (m_view) ::munmap(m_view, kSize);
  m_view = nullptr;
  if (m_fd >= 0) {
    // The name goes with the creator's close unless the child took it away
    // already (and nothing else took the name since).
    if (m_created) {
      std::string name = SectionName(m_processId);
      struct stat mine {}, named {};
      int other = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
      if (other >= 0) {
        // Device and inode together identify the object. If the name now leads to another one, it
        // is left in place. The comparison needs m_fd, so the descriptor is closed after it.
        if (::fstat(m_fd, &mine) == 0 && ::fstat(other, &named) == 0 && mine.st_dev == named.st_dev &&
            mine.st_ino == named.st_ino)
          ::shm_unlink(name.c_str());
        ::close(other);
      }
    }
    ::close(m_fd);
  }
  m_fd = -1;
  m_created = false;
}

// ---- the logon data section --------------------------------------------------------------

SharedLogonData::ChildInput::~ChildInput() {
  // The string's own destructor frees its buffer without clearing it, so the secrets are
  // overwritten first.
  Wipe(password);
  Wipe(proxyPassword);
  Wipe(oauthToken);
}
SharedLogonData::Output::~Output() { Wipe(password); }
SharedLogonData::Result::~Result() { Wipe(password); }

SharedLogonData::~SharedLogonData() { Close(); }

DWORD SharedLogonData::CreateSection() {
  if (m_fd >= 0 || m_view) {
    Q9LOG_ERROR("SharedLogonData::CreateSection", "section is already created");
    return ERROR_INVALID_STATE;
  }
  // A memfd has no name to look up or unlink. The child gets it as a descriptor, and close-on-exec
  // means it has to be passed on deliberately.
  m_fd = ::memfd_create("q9-logon-data", MFD_CLOEXEC);
  // The file starts empty and grows to kSize zero bytes. A zero tag therefore means nothing was
  // written yet, which ValidateOutputMappedSectionView answers with ERROR_NO_DATA.
  if (m_fd < 0 || ::ftruncate(m_fd, kSize) != 0) {
    DWORD error = LastErrno();
    Q9LOG_ERRORF("SharedLogonData::CreateSection", "CreateFileMapping failed (error %1)", static_cast<unsigned long>(error));
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    return error;
  }
  // Makes Close zero the mapped contents; an opened section keeps this false.
  m_created = true;
  void* view = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
  if (view == MAP_FAILED) {
    DWORD error = LastErrno();
    Q9LOG_ERRORF("SharedLogonData::CreateSection", "MapViewOfFile failed (error %1)", static_cast<unsigned long>(error));
    return error;
  }
  m_view = static_cast<std::uint8_t*>(view);
  return 0;
}

// Takes over the descriptor: once it is in m_fd, Close closes it, also when the mapping fails. The
// two refusals at the start leave it with the caller.
DWORD SharedLogonData::OpenSection(int section) {
  if (m_fd >= 0 || m_view) {
    Q9LOG_ERROR("SharedLogonData::OpenSection", "section is already opened");
    return ERROR_INVALID_STATE;
  }
  if (section < 0) {
    Q9LOG_ERROR("SharedLogonData::OpenSection", "Invalud parameter: hSection is NULL");
    return ERROR_INVALID_PARAMETER;
  }
  m_fd = section;
  // The descriptor goes no further than this process.
  ::fcntl(m_fd, F_SETFD, FD_CLOEXEC);
  struct stat st {};
  void* view = MAP_FAILED;
  // The size is checked first, as for the handle section. The view is writable because
  // GetInputData clears secrets in place and the output goes into the same section.
  if (::fstat(m_fd, &st) != 0 || static_cast<std::size_t>(st.st_size) < kSize)
    errno = errno ? errno : EINVAL;
  else
    view = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
  if (view == MAP_FAILED) {
    DWORD error = LastErrno();
    Q9LOG_ERRORF("SharedLogonData::OpenSection", "MapViewOfFile failed (error %1)", static_cast<unsigned long>(error));
    return error;
  }
  m_view = static_cast<std::uint8_t*>(view);
  return 0;
}

// Guards the input readers and PassEvent. The output setters replace the tag, after which this
// fails, so the input has to be read completely before any output is written.
DWORD SharedLogonData::ValidateInputMappedSectionView() {
  if (!m_view) {
    Q9LOG_ERROR("SharedLogonData::ValidateInputMappedSectionView", "section is not mapped");
    return ERROR_INVALID_STATE;
  }
  if (ReadU32(m_view) != kInputTag) {
    Q9LOG_ERROR("SharedLogonData::ValidateInputMappedSectionView", "incorrect data format");
    return ERROR_INVALID_DATA;
  }
  return 0;
}

// Tells three states apart: output present (0), nothing written (ERROR_NO_DATA) and anything else
// (ERROR_INVALID_DATA). A section that still carries the input tag falls into the last one.
DWORD SharedLogonData::ValidateOutputMappedSectionView() {
  if (!m_view) {
    Q9LOG_ERROR("SharedLogonData::ValidateOutputMappedSectionView", "section is not mapped");
    return ERROR_INVALID_STATE;
  }
  std::uint32_t tag = ReadU32(m_view);
  if (tag == 0) return ERROR_NO_DATA;
  if (tag == kOutputTag) return 0;
  Q9LOG_ERROR("SharedLogonData::ValidateOutputMappedSectionView", "incorrect data format");
  return ERROR_INVALID_DATA;
}

// Checks every length before the first write, so a refused call leaves the section unchanged. The
// proxy, certificate and event fields have setters of their own and are not touched here.
DWORD SharedLogonData::SetInputData(const Input& in) {
  const struct {
    const char16_t* text;
    std::size_t limit;
    const char* message;
  } checks[] = {{in.serverUrl, kTextChars, "server URL is too long"},
                {in.logonDomain, kTextChars, "logon domain name is too long"},
                {in.userName, kTextChars, "username is too long"},
                {in.password, kTextChars, "password is too long"},
                {in.oauthToken, kTokenChars, "OAuth acceess is too long"},
                {in.clientType, kTextChars, "client type is too long"}};
  for (const auto& c : checks) {
    // The limit includes the terminator, so the longest text taken has limit - 1 characters.
    if (Length(c.text) >= c.limit) {
      Q9LOG_ERROR("SharedLogonData::SetInputData", c.message);
      return ERROR_INVALID_PARAMETER;
    }
  }
  if (!m_view) {
    Q9LOG_ERROR("SharedLogonData::SetInputData", "section is not mapped");
    return ERROR_INVALID_STATE;
  }
  // PassEvent refuses to store a descriptor until this tag is there, so an input setter has to run
  // before the event setters.
  WriteU32(m_view, kInputTag);
  WriteI64(m_view + kInOwnerWindow, in.ownerWindow);
  WriteI64(m_view + kInBrowserWindow, in.browserWindow);
  WriteGiven(m_view, kInServerUrl, in.serverUrl);
  WriteGiven(m_view, kInLogonDomain, in.logonDomain);
  WriteGiven(m_view, kInUserName, in.userName);
  WriteGiven(m_view, kInPassword, in.password);
  WriteGiven(m_view, kInOAuthToken, in.oauthToken);
  WriteGiven(m_view, kInClientType, in.clientType);
  WriteU32(m_view + kInSavePassword, in.savePassword ? 1 : 0);
  WriteU32(m_view + kInLogonFlags, in.logonFlags);
  WriteU32(m_view + kInSsl, in.ssl ? 1 : 0);
  WriteU32(m_view + kInSilent, in.silent ? 1 : 0);
  // The stored count is what WriteCookieBlock really wrote. Without a map it is 0, and the child
  // then reads no slot.
  WriteU32(m_view + kInCookieSlots, in.cookies ? WriteCookieBlock(m_view + kInCookies, *in.cookies) : 0);
  return 0;
}

// Writes the tag and the proxy fields only, so it can run before or after SetInputData.
DWORD SharedLogonData::SetProxyInputData(const char16_t* host, WORD port, DWORD type, const char16_t* user,
                                          const char16_t* domain, const char16_t* password) {
  const struct {
    const char16_t* text;
    const char* message;
  } checks[] = {{host, "proxy host name is too long"},
                {user, "proxy user name is too long"},
                {domain, "proxy domain name is too long"},
                {password, "proxy password name is too long"}};
  for (const auto& c : checks) {
    if (Length(c.text) >= kTextChars) {
      Q9LOG_ERROR("SharedLogonData::SetProxyInputData", c.message);
      return ERROR_INVALID_PARAMETER;
    }
  }
  if (!m_view) {
    Q9LOG_ERROR("SharedLogonData::SetProxyInputData", "section is not mapped");
    return ERROR_INVALID_STATE;
  }
  WriteU32(m_view, kInputTag);
  WriteGiven(m_view, kInProxyHost, host);
  // The port takes a four-byte field, low byte first, with the upper two bytes zero: 8080 is
  // 0x1F90 and becomes 90 1F 00 00.
  m_view[kInProxyPort] = static_cast<std::uint8_t>(port & 0xFF);
  m_view[kInProxyPort + 1] = static_cast<std::uint8_t>(port >> 8);
  m_view[kInProxyPort + 2] = m_view[kInProxyPort + 3] = 0;
  WriteU32(m_view + kInProxyType, type);
  WriteGiven(m_view, kInProxyUser, user);
  WriteGiven(m_view, kInProxyDomain, domain);
  WriteGiven(m_view, kInProxyPassword, password);
  return 0;
}

// A null hash passes the length check and leaves the field alone, but the tag is still written.
DWORD SharedLogonData::SetClientCertInputData(const char16_t* hash) {
  if (Length(hash) >= kTextChars) {
    Q9LOG_ERROR("SharedLogonData::SetClientCertInputData", "client cert hash is too long");
    return ERROR_INVALID_PARAMETER;
  }
  if (!m_view) {
    Q9LOG_ERROR("SharedLogonData::SetClientCertInputData", "section is not mapped");
    return ERROR_INVALID_STATE;
  }
  WriteU32(m_view, kInputTag);
  WriteGiven(m_view, kInClientCertHash, hash);
  return 0;
}

// Common part of the two event setters: stores the child's number of the event at the offset
// given. The last parameter only picks the code for a descriptor the child lacks:
// ERROR_INVALID_HANDLE when true, ERROR_INVALID_DATA when false.
DWORD SharedLogonData::PassEvent(const char* where, const LogonUIChild* target, int event, std::size_t offset,
                                 bool lastError) {
  DWORD valid = ValidateInputMappedSectionView();
  if (valid) return valid;
  int theirs = target ? target->ChildDescriptor(event) : -1;
  if (theirs < 0) {
    Q9LOG_ERRORF(where, "DuplicateHandle failed (%1)", SGetErrorText(ERROR_INVALID_HANDLE));
    return lastError ? ERROR_INVALID_HANDLE : ERROR_INVALID_DATA;
  }
  WriteU32(m_view + offset, static_cast<std::uint32_t>(theirs));
  return 0;
}

DWORD SharedLogonData::SetInputCancelEvent(const LogonUIChild* target, int event) {
  return PassEvent("SharedLogonData::SetInputCancelEvent", target, event, kInCancelEvent, false);
}

DWORD SharedLogonData::SetInputAuthCompleteEvent(const LogonUIChild* target, int event) {
  return PassEvent("SharedLogonData::SetInputAuthCompleteEvent", target, event, kInAuthCompleteEvent, true);
}

// Clears the password and the token in the section while reading, so a second call finds those two
// empty. The result pointer must not be null.
DWORD SharedLogonData::GetInputData(ChildInput* in) {
  DWORD valid = ValidateInputMappedSectionView();
  if (valid) return valid;
  const struct {
    std::size_t offset, chars;
    std::u16string* text;
  } texts[] = {{kInServerUrl, kTextChars, &in->serverUrl},     {kInUserName, kTextChars, &in->userName},
               {kInPassword, kTextChars, &in->password},       {kInLogonDomain, kTextChars, &in->logonDomain},
               {kInOAuthToken, kTokenChars, &in->oauthToken},   {kInClientType, kTextChars, &in->clientType}};
  bool ok = true;
  // ReadText stands left of the &&, so each field is read even after one has failed. Swapped, the
  // first bad field would skip all later ones.
  for (const auto& t : texts) ok = ReadText(m_view + t.offset, t.chars, t.text) && ok;
  // The secrets stay in this process only: their copies in the section go.
  ZeroRange(-1, m_view, kInPassword, kTextChars * 2);
  ZeroRange(m_fd, m_view, kInOAuthToken, kTokenChars * 2);
  if (!ok) {
    Q9LOG_ERROR("SharedLogonData::GetInputData", "incorrect data format");
    return ERROR_INVALID_DATA;
  }
  in->cancelEvent = static_cast<int>(ReadU32(m_view + kInCancelEvent));
  in->authCompleteEvent = static_cast<int>(ReadU32(m_view + kInAuthCompleteEvent));
  in->ownerWindow = ReadI64(m_view + kInOwnerWindow);
  in->browserWindow = ReadI64(m_view + kInBrowserWindow);
  in->logonFlags = ReadU32(m_view + kInLogonFlags);
  // Any nonzero word counts as true here, whereas GetOutputData takes only 1 for its flags.
  in->ssl = ReadU32(m_view + kInSsl) != 0;
  in->savePassword = ReadU32(m_view + kInSavePassword) != 0;
  in->silent = ReadU32(m_view + kInSilent) != 0;
  // ReadCookieBlock only adds to the map, so entries from earlier use have to go first.
  in->cookies.clear();
  // With false, cookies that carry an expiry are taken as well as session cookies. The stored slot
  // count is capped inside the call.
  UrlCookieHelper::ReadCookieBlock(m_view + kInCookies, ReadU32(m_view + kInCookieSlots), false, &in->cookies);
  return 0;
}

DWORD SharedLogonData::GetProxyInputData(ChildInput* in) {
  DWORD valid = ValidateInputMappedSectionView();
  if (valid) return valid;
  bool ok = ReadText(m_view + kInProxyHost, kTextChars, &in->proxyHost);
  ok = ReadText(m_view + kInProxyUser, kTextChars, &in->proxyUser) && ok;
  ok = ReadText(m_view + kInProxyDomain, kTextChars, &in->proxyDomain) && ok;
  ok = ReadText(m_view + kInProxyPassword, kTextChars, &in->proxyPassword) && ok;
  // Cleared before ok is looked at, so the password goes even when another field is malformed.
  ZeroRange(-1, m_view, kInProxyPassword, kTextChars * 2);
  if (!ok) {
    Q9LOG_ERROR("SharedLogonData::GetProxyInputData", "incorrect data format");
    return ERROR_INVALID_DATA;
  }
  // Reverses the split in SetProxyInputData: 90 1F gives 0x1F90, which is 8080. The upper two
  // bytes are ignored.
  in->proxyPort = static_cast<WORD>(m_view[kInProxyPort] | m_view[kInProxyPort + 1] << 8);
  in->proxyType = ReadU32(m_view + kInProxyType);
  return 0;
}

// The hash stays in the section, so repeated calls answer the same until output replaces the input
// tag.
DWORD SharedLogonData::GetClientCertInputData(ChildInput* in) {
  DWORD valid = ValidateInputMappedSectionView();
  if (valid) return valid;
  if (!ReadText(m_view + kInClientCertHash, kTextChars, &in->clientCertHash)) {
    Q9LOG_ERROR("SharedLogonData::GetClientCertInputData", "incorrect data format");
    return ERROR_INVALID_DATA;
  }
  return 0;
}

// Checks its texts and lengths before writing, because the output replaces input in the same
// section and the input readers refuse it afterwards.
DWORD SharedLogonData::SetOutputData(const Output& out) {
  auto refuse = [](const char* message) {
    Q9LOG_ERROR("SharedLogonData::SetOutputData", message);
    return ERROR_INVALID_PARAMETER;
  };
  if (out.sessionId.empty() || out.userAgent.empty()) return refuse("invalid parameter");
  // The length must be exact, not just within the limit; GetOutputData repeats the same test.
  if (out.sessionId.size() != kSessionIdChars - 1) return refuse("session identifier is invalid");
  if (out.url.size() >= kTextChars) return refuse("URL is invalid");
  // The user agent is stored as single bytes, at most 1023 and a terminator. A zero inside it
  // would end the text early for a reader.
  if (out.userAgent.size() >= 1024 || out.userAgent.find('\0') != std::string::npos) return refuse("user agent is invalid");
  if (out.credentials) {
    if (out.userName.size() >= kTextChars) return refuse("user name is invalid");
    if (out.password.size() >= kTextChars) return refuse("password is invalid");
    if (out.logonDomain.size() >= kTextChars) return refuse("size of optional/domain field is invalid");
  }
  if (!m_view) {
    Q9LOG_ERROR("SharedLogonData::SetOutputData", "section is not mapped");
    return ERROR_INVALID_STATE;
  }
  WriteU32(m_view, kOutputTag);
  WriteText(m_view + kOutSessionId, out.sessionId);
  WriteText(m_view + kOutUrl, out.url);
  std::memcpy(m_view + kOutUserAgent, out.userAgent.c_str(), out.userAgent.size() + 1);
  // Zeroing the first character empties each text, so leftover input bytes do not read as
  // credentials when none are given.
  for (std::size_t offset : {kOutUserName, kOutPassword, kOutLogonDomain}) m_view[offset] = m_view[offset + 1] = 0;
  WriteU32(m_view + kOutCredentials, out.credentials ? 1 : 0);
  WriteU32(m_view + kOutSavePassword, 0);
  if (out.credentials) {
    WriteText(m_view + kOutUserName, out.userName);
    WriteText(m_view + kOutPassword, out.password);
    WriteText(m_view + kOutLogonDomain, out.logonDomain);
    WriteU32(m_view + kOutSavePassword, out.savePassword ? 1 : 0);
  }
  // The block starts clean: input bytes beneath it never read as slots.
  ZeroRange(m_fd, m_view, kOutCookies, UrlCookieHelper::kBlockSize);
  // With no URLs this returns without writing, and the zeroed block reads as no cookies. A failed
  // lookup is logged there and does not change the result here.
  UrlCookieHelper::GetCookiesForUrls(out.cookieUrls, m_view + kOutCookies);
  return 0;
}

// A null text is stored as an empty one, so an earlier message does not linger as it would with
// WriteGiven.
DWORD SharedLogonData::SetOutputErrorData(HRESULT code, const char16_t* text) {
  if (Length(text) >= kErrorChars) {
    Q9LOG_ERROR("SharedLogonData::SetOutputErrorData", "error length is invalid");
    return ERROR_INVALID_PARAMETER;
  }
  if (!m_view) {
    Q9LOG_ERROR("SharedLogonData::SetOutputErrorData", "section is not mapped");
    return ERROR_INVALID_STATE;
  }
  WriteU32(m_view + kOutErrorCode, static_cast<std::uint32_t>(code));
  WriteU32(m_view, kOutputTag);
  WriteText(m_view + kOutErrorText, text ? text : u"");
  return 0;
}

// Reads into a local Result and hands it over only when everything was well formed, so a failure
// leaves the caller's object unchanged. The local's destructor wipes its password on every path.
DWORD SharedLogonData::GetOutputData(Result* result) {
  DWORD valid = ValidateOutputMappedSectionView();
  if (valid) return valid;
  Result r;
  bool ok = ReadText(m_view + kOutSessionId, kSessionIdChars, &r.sessionId);
  // An empty session id is not an error: the other fields are skipped and the answer is still 0,
  // so the caller has to look at sessionId itself.
  if (ok && !r.sessionId.empty()) {
    ok = r.sessionId.size() == kSessionIdChars - 1 && ReadText(m_view + kOutUrl, kTextChars, &r.url);
    r.credentials = ok && ReadU32(m_view + kOutCredentials) == 1;
    if (r.credentials) {
      // A malformed field ends this chain early, but the wipe below does not depend on ok and
      // still covers all three fields.
      ok = ReadText(m_view + kOutUserName, kTextChars, &r.userName) &&
           ReadText(m_view + kOutPassword, kTextChars, &r.password) &&
           ReadText(m_view + kOutLogonDomain, kTextChars, &r.logonDomain);
      r.savePassword = ReadU32(m_view + kOutSavePassword) == 1;
      // The credentials live on in this process only.
      for (std::size_t offset : {kOutUserName, kOutPassword, kOutLogonDomain}) ZeroRange(-1, m_view, offset, kTextChars * 2);
    }
    // The output stores no slot count, so the full number is passed and reading ends at the first
    // slot without a URL. With true, cookies that have an expiry are dropped.
    if (ok) UrlCookieHelper::ReadCookieBlock(m_view + kOutCookies, UrlCookieHelper::kSlots, true, &r.cookies);
  }
  if (!ok) {
    Q9LOG_ERROR("SharedLogonData::GetOutputData", "incorrect data format");
    return ERROR_INVALID_DATA;
  }
  if (result) {
    result->sessionId = std::move(r.sessionId);
    result->url = std::move(r.url);
    result->credentials = r.credentials;
    result->userName = std::move(r.userName);
    // The caller's old password is overwritten first; the swap then hands over the new one and
    // leaves r with the emptied text.
    Wipe(result->password);
    result->password.swap(r.password);
    result->logonDomain = std::move(r.logonDomain);
    result->savePassword = r.savePassword;
    result->cookies = std::move(r.cookies);
  }
  return 0;
}

// An answer of 0 says the section was readable, not that the logon worked; that is in the code.
// Either pointer may be null, and nothing is cleared, so it can be called again.
DWORD SharedLogonData::GetOutputErrorData(HRESULT* code, std::u16string* text) {
  DWORD valid = ValidateOutputMappedSectionView();
  if (valid) return valid;
  std::u16string t;
  if (!ReadText(m_view + kOutErrorText, kErrorChars, &t)) {
    Q9LOG_ERROR("SharedLogonData::GetOutputErrorData", "incorrect data format");
    return ERROR_INVALID_DATA;
  }
  if (code) *code = static_cast<HRESULT>(ReadU32(m_view + kOutErrorCode));
  if (text) *text = std::move(t);
  return 0;
}

void SharedLogonData::Close() {
  if (m_view) {
    // Only the creator clears: the pages are shared, and a wipe by the child would take the output
    // away before it is read. It needs the view and the descriptor, so it comes before both are
    // released.
    if (m_created) ZeroRange(m_fd, m_view, 0, kSize);
    ::munmap(m_view, kSize);
  }
  m_view = nullptr;
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_created = false;
}
