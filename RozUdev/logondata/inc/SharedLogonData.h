// The logon input and output between a session object and its logon-UI
// process. Two sections pass between them:
//  - the logon data section: an anonymous memory file (memfd) that the parent
//    creates and the child inherits; the parent writes the input form into
//    it, the child overwrites its start with the output form (a success or an
//    error). Fixed byte layout: little-endian integers, UTF-16 texts with
//    their terminator, the user agent as single-byte text.
//  - the handle section: 12 bytes under the name "{GUID}-<pid>" (shm_open,
//    mode 0600) through which the parent tells the child, by its process id,
//    which descriptor number holds the logon data section.
// Descriptors stand for handles: the child inherits every descriptor it is
// given at its start, and "duplicating a handle into the child" answers the
// number under which the child holds it.
//
// Every operation answers a Windows error number (0: success) and logs its
// failures at the error level.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "UrlCookieHelper.h"
#include "m_strings.h"
#include "win/types.h"

constexpr DWORD ERROR_INVALID_STATE = 5023;
constexpr DWORD ERROR_NO_DATA = 232;

// A started (and still held) logon-UI process as the handle passing sees it.
struct LogonUIChild {
  pid_t pid = 0;
  // The caller's descriptor and the number the child holds it under.
  std::vector<std::pair<int, int>> descriptors;
  // The child's number for the caller's descriptor; -1 when it was not given to the child.
  int ChildDescriptor(int fd) const;
};

class SharedHandleData {
 public:
  static constexpr std::size_t kSize = 12;

  explicit SharedHandleData(DWORD processId);
  ~SharedHandleData();
  SharedHandleData(const SharedHandleData&) = delete;
  SharedHandleData& operator=(const SharedHandleData&) = delete;

  // The section's name for a process id: "/{GUID}-<pid>".
  static std::string SectionName(DWORD processId);

  DWORD CreateSection();  // parent
  DWORD OpenSection();    // child: the name goes once the section is open
  DWORD SetInputData(const LogonUIChild* target, int sharedLogonData);  // parent
  DWORD GetInputData(int* sharedLogonData);                              // child
  void Close();

  std::uint8_t* view() const { return m_view; }

 private:
  DWORD m_processId;
  int m_fd = -1;
  std::uint8_t* m_view = nullptr;
  bool m_created = false;
};

class SharedLogonData {
 public:
  static constexpr std::size_t kSize = 16053512;
  static constexpr std::uint32_t kInputTag = 16053512;
  static constexpr std::uint32_t kOutputTag = 16015644;

  // Input form.
  static constexpr std::size_t kInCancelEvent = 8, kInAuthCompleteEvent = 12, kInOwnerWindow = 16,
                               kInBrowserWindow = 24, kInLogonFlags = 32, kInSsl = 36, kInServerUrl = 40,
                               kInUserName = 2088, kInPassword = 4136, kInLogonDomain = 6184, kInSavePassword = 8232,
                               kInOAuthToken = 8236, kInClientType = 41004, kInProxyHost = 43052,
                               kInProxyPort = 45100, kInProxyType = 45104, kInProxyUser = 45108,
                               kInProxyDomain = 47156, kInProxyPassword = 49204, kInSilent = 51252,
                               kInClientCertHash = 51256, kInCookies = 53304, kInCookieSlots = 16053504;
  // Output form.
  static constexpr std::size_t kOutSessionId = 4, kOutUrl = 70, kOutUserAgent = 2118, kOutCredentials = 3144,
                               kOutUserName = 3148, kOutPassword = 5196, kOutLogonDomain = 7244,
                               kOutSavePassword = 9292, kOutErrorCode = 9296, kOutErrorText = 9300,
                               kOutCookies = 13396;
  // Field sizes in characters (terminator included).
  static constexpr std::size_t kTextChars = 1024, kTokenChars = 16384, kSessionIdChars = 33, kUserAgentBytes = 1026,
                               kErrorChars = 4096;

  // What the parent writes.
  struct Input {
    const char16_t* serverUrl = nullptr;
    BOOL ssl = TRUE;
    const char16_t* logonDomain = nullptr;
    const char16_t* userName = nullptr;
    const char16_t* password = nullptr;
    BOOL savePassword = FALSE;
    DWORD logonFlags = 0;
    const char16_t* oauthToken = nullptr;
    const char16_t* clientType = nullptr;
    BOOL silent = FALSE;
    std::int64_t ownerWindow = 0, browserWindow = 0;
    // The cookies handed to the child; null or empty: none.
    const UrlCookieHelper::CookieMap* cookies = nullptr;
  };
  // What the child reads: copies, the secrets among them zeroed in the section.
  struct ChildInput {
    int cancelEvent = -1, authCompleteEvent = -1;
    std::int64_t ownerWindow = 0, browserWindow = 0;
    DWORD logonFlags = 0;
    BOOL ssl = TRUE, savePassword = FALSE, silent = FALSE;
    std::u16string serverUrl, userName, password, logonDomain, oauthToken, clientType;
    std::u16string proxyHost, proxyUser, proxyDomain, proxyPassword;
    WORD proxyPort = 0;
    DWORD proxyType = 0;
    std::u16string clientCertHash;
    UrlCookieHelper::CookieMap cookies;
    ~ChildInput();
  };
  // What a successful child writes.
  struct Output {
    std::u16string sessionId, url;
    std::string userAgent;
    bool credentials = false;
    std::u16string userName, password, logonDomain;
    BOOL savePassword = FALSE;
    UrlCookieHelper::UrlSet cookieUrls;
    ~Output();
  };
  // What the parent reads back: copies, the credentials zeroed in the section.
  struct Result {
    std::u16string sessionId, url, userName, password, logonDomain;
    bool credentials = false;
    BOOL savePassword = FALSE;
    UrlCookieHelper::CookieMap cookies;
    ~Result();
  };

  SharedLogonData() = default;
  ~SharedLogonData();
  SharedLogonData(const SharedLogonData&) = delete;
  SharedLogonData& operator=(const SharedLogonData&) = delete;

  DWORD CreateSection();           // parent
  DWORD OpenSection(int section);  // child: takes the descriptor over

  DWORD ValidateInputMappedSectionView();
  DWORD ValidateOutputMappedSectionView();

  // Parent.
  DWORD SetInputData(const Input& input);
  DWORD SetProxyInputData(const char16_t* host, WORD port, DWORD type, const char16_t* user, const char16_t* domain,
                          const char16_t* password);
  DWORD SetClientCertInputData(const char16_t* hash);
  DWORD SetInputCancelEvent(const LogonUIChild* target, int event);
  DWORD SetInputAuthCompleteEvent(const LogonUIChild* target, int event);
  DWORD GetOutputData(Result* result);
  DWORD GetOutputErrorData(HRESULT* code, std::u16string* text);

  // Child.
  DWORD GetInputData(ChildInput* input);
  DWORD GetProxyInputData(ChildInput* input);
  DWORD GetClientCertInputData(ChildInput* input);
  DWORD SetOutputData(const Output& output);
  DWORD SetOutputErrorData(HRESULT code, const char16_t* text);

  // Unmaps and closes; the parent's own section is zeroed first.
  void Close();

  int descriptor() const { return m_fd; }
  std::uint8_t* view() const { return m_view; }

 private:
  DWORD PassEvent(const char* where, const LogonUIChild* target, int event, std::size_t offset, bool lastError);

  int m_fd = -1;
  std::uint8_t* m_view = nullptr;
  bool m_created = false;
};
