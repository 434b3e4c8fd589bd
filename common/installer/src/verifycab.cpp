// Package verification: zone policy, origin server, the maker's signer check
// and the system trust check, silent or with the trust dialog.
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "Uri.h"
#include "certinfo.h"
#include "crypt/modules.h"
#include "crypt/wintrust.h"
#include "inst_helpers.h"
#include "m_paths.h"
#include "m_log.h"
#include "urlzone.h"
#include "win/codepage.h"
#include "zrSmartUpdateEx.h"

using namespace q9crypt;

// Names for the second chance in VerifyCABEx: a signer that CCertInfo does not report as trusted
// still reaches WinVerifyTrust if its name equals one of these. A match only lets the check go on;
// it does not lower the UI choice as a trusted signer does.
const char* const g_AcceptedPublisherNames[3] = {"Halbrook, Inc.", "Halbrook", "Quenmar, Inc."};

namespace {

// Guards g_post and g_zoneFactory. The mutex is not recursive, so it is held just long enough to
// copy or replace a callback and not while one is called.
std::mutex g_lock;
PostMessageFn g_post;
SecurityManagerFactory g_zoneFactory;

const char* kWhere = "USmartUpdateEx::VerifyCABEx()";

void Post(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  PostMessageFn post;
  {
    // Copy under the lock and call after releasing it: a handler that calls SetUpdaterPostMessage
    // would otherwise deadlock.
    std::lock_guard<std::mutex> lock(g_lock);
    post = g_post;
  }
  if (post) post(hwnd, msg, wp, lp);
}

std::u16string Wide(const CString& s) {
  // One extra unit for the terminator, because the length -1 below makes the conversion include
  // it. For "abc" the buffer holds 4 units, n is 4 and the result is cut to 3. A failed conversion
  // gives n = 0 and an empty string.
  std::u16string w(static_cast<std::size_t>(s.GetLength()) + 1, u'\0');
  int n = MultiByteToWideChar(CP_ACP, 0, s.GetString(), -1, w.data(), static_cast<int>(w.size()));
  w.resize(n > 0 ? static_cast<std::size_t>(n - 1) : 0);
  return w;
}

// The host part of a URL the way the system's URL splitter gives it: false
// when the text is no URL.
bool CrackHost(const CString& url, CString& host) {
  int scheme = url.Find("://");
  // Zero is refused as well as -1, since a URL needs at least one character before "://".
  if (scheme <= 0) return false;
  CString rest = url.Mid(scheme + 3);
  int end = rest.FindOneOf("/?#", 0);
  CString authority = end >= 0 ? rest.Left(end) : rest;
  // The last "@" ends the user info, so an "@" inside a password does not become part of the host.
  int at = authority.ReverseFind('@');
  if (at >= 0) authority = authority.Mid(at + 1);
  // A bracketed IPv6 literal contains colons itself, so it is cut at the "]" and not at the first
  // colon. Without a closing bracket the whole authority is kept as the host.
  if (!authority.IsEmpty() && authority[0] == '[') {
    int close = authority.Find(']');
    host = close > 0 ? authority.Mid(1, close - 1) : authority;
  } else {
    int colon = authority.Find(':');
    host = colon >= 0 ? authority.Left(colon) : authority;
  }
  // True even when the host is empty; callers must test for that themselves.
  return true;
}

}  // namespace

void SetUpdaterPostMessage(PostMessageFn post) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_post = std::move(post);
}

void SetInternetSecurityManagerFactory(SecurityManagerFactory factory) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_zoneFactory = std::move(factory);
}

std::unique_ptr<IInternetSecurityManager> CreateInternetSecurityManager(HRESULT* hr) {
  SecurityManagerFactory factory;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    factory = g_zoneFactory;
  }
  // With no factory set, or one that returns null, the caller gets null and E_NOINTERFACE.
  // VerifyCABEx then keeps the UI choice it started with.
  std::unique_ptr<IInternetSecurityManager> m = factory ? factory() : nullptr;
  if (hr) *hr = m ? S_OK : E_NOINTERFACE;
  return m;
}

int USmartUpdateEx::VerifyCAB(UPackageInfo* a_pPackage) {
  if (m_bInService) {
    Q9LOG_ERROR("USmartUpdateEx::VerifyCAB()", "should not be called in a service");
    return ERROR_INVALID_PARAMETER;
  }
  VerifyCABInfo info;
  info.hwndOwner = m_hWnd;
  // Borrowed pointer into m_strServerHost: the member must stay unchanged until VerifyCABEx
  // returns.
  info.szServerHost = m_strServerHost.GetString();
  info.bSilent = m_bSilent ? 1 : 0;
  info.lUpdateFlags = m_nUpdateFlags;
  return VerifyCABEx(a_pPackage, &info);
}

// Returns 0 when the package is accepted, otherwise a Win32 error or a trust HRESULT. Zone, server
// and signer steps adjust choice or refuse the package through decided; WinVerifyTrust runs last
// and only if none refused. Steps after the open must not return early, because the descriptor and
// the library are released at the end.
int USmartUpdateEx::VerifyCABEx(UPackageInfo* a_pCABInfo, VerifyCABInfo* a_pInfo) {
  if (!a_pCABInfo || !a_pInfo) {
    Q9LOG_ERROR(kWhere, "incorrect argument (GetCABInfo, VerifyCABInfo)");
    return ERROR_INVALID_PARAMETER;
  }
  HMODULE lib = LoadLibraryA("Wintrust.dll");
  if (!lib) {
    DWORD e = GetLastError();
    Q9LOG_ERROR(kWhere, "LoadLibrary(WEintrust.dll) failed", static_cast<unsigned>(e));
    return static_cast<int>(e);
  }
  auto verify = reinterpret_cast<decltype(&WinVerifyTrust)>(GetProcAddress(lib, "WinVerifyTrust"));
  if (!verify) {
    DWORD e = GetLastError();
    Q9LOG_ERROR(kWhere, "GetProcAddress() failed", SGetErrorText(e));
    FreeLibrary(lib);
    return static_cast<int>(e);
  }
  const CString& path = a_pCABInfo->strLocalPath;
  // The descriptor is handed to WinVerifyTrust as the file handle, so it must stay open until that
  // call is over.
  int fd = ::open(q9inst::NativePath(path).GetString(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    DWORD e = Win32FromErrno(errno);
    Q9LOG_ERROR(kWhere, "CreateFile() failed", path, SGetErrorText(e));
    FreeLibrary(lib);
    return static_cast<int>(e);
  }
  std::u16string widePath = Wide(path);
  Q9LOG_DETAIL(kWhere, "WINTRUST_FILE_INFO (pcwszFilePath)", widePath.c_str());

  // Later steps only ask whether choice is WTD_UI_ALL, meaning the user has to confirm. Both
  // WTD_UI_NONE and WTD_UI_NOGOOD end up as a check without a dialog.
  DWORD choice = a_pInfo->lUpdateFlags == -1 ? WTD_UI_NONE : WTD_UI_ALL;
  bool zoneQuery = false;  // the zone asks the user: no earlier step may make it silent
  int result = 0;
  bool decided = false;
  const CString& url = a_pCABInfo->strURL;

  if (a_pInfo->lUpdateFlags == 0 && !url.IsEmpty()) {
    Q9LOG_DETAIL(kWhere, "query SecurityZone settings for the URL", LoggableURL(url));
    HRESULT hr = S_OK;
    std::unique_ptr<IInternetSecurityManager> manager = CreateInternetSecurityManager(&hr);
    if (manager) {
      DWORD policy = 0;
      std::u16string wurl = Wide(url);
      // PUAF_NOUI keeps the zone manager from prompting. A zone set to prompt answers S_FALSE with
      // URLPOLICY_QUERY instead, and the question is put later through the trust dialog. Errors
      // and other policies leave choice at WTD_UI_ALL.
      hr = manager->ProcessUrlAction(wurl.c_str(), URLACTION_DOWNLOAD_SIGNED_ACTIVEX, reinterpret_cast<BYTE*>(&policy),
                                     sizeof policy, PUAF_NOUI);
      if (hr == S_OK) {
        choice = WTD_UI_NOGOOD;
      } else if (hr == S_FALSE && policy == URLPOLICY_DISALLOW) {
        // The zone forbids signed components: refused, whoever signed it.
        Q9LOG_DETAIL(kWhere, "Internet Policy is to Deny");
        result = TRUST_E_SUBJECT_NOT_TRUSTED;
        decided = true;
      } else if (hr == S_FALSE && policy == URLPOLICY_QUERY) {
        choice = WTD_UI_ALL;
        zoneQuery = true;
      }
    }
  }

  // Needed only where no dialog is planned so far, that is with flags -1 or after the zone allowed
  // the download. Another host, or a URL that cannot be split, brings the dialog back.
  if (!decided && choice != WTD_UI_ALL && !url.IsEmpty() && a_pInfo->szServerHost) {
    Q9LOG_DETAIL(kWhere, "check the download URL is from original QN server", LoggableURL(url), a_pInfo->szServerHost);
    CString host;
    CString server = a_pInfo->szServerHost;
    bool cracked = CrackHost(url, host);
    bool same = cracked && ((host.GetLength() == server.GetLength() && !host.IsEmpty() && host.CompareNoCase(server) == 0) ||
                            (host.IsEmpty() && server.IsEmpty()));
    if (!same) {
      CString shown = LoggableURL(url);
      // Only shapes the log text: it starts at the host, or at the beginning when the host is not
      // found in the loggable form.
      int at = cracked ? shown.Find(host) : 0;
      Q9LOG_WARN(kWhere, "Requested file is on another server", host.GetLength(), shown.Mid(at < 0 ? 0 : at));
      choice = WTD_UI_ALL;
    }
  }

  bool trusted = false;
  if (!decided) {
    Q9LOG_DETAIL(kWhere, "check whether the CAB file is signed by our company");
    CCertInfo cert;
    CString signer;
    // If the file cannot be processed, signer stays empty, matches no accepted name, and the
    // package is refused below.
    if (cert.ProcessFile(path.GetString())) {
      trusted = cert.IsSignerTrusted() == TRUE;
      signer = cert.GetSignerName();
    } else {
      Q9LOG_WARN(kWhere, "CCertInfo.ProcessFile() failed", path, SGetLastErrorText());
    }
    if (trusted) {
      // A trusted signer removes the need for a dialog, even one a server mismatch asked for, but
      // not one the zone demanded.
      if (!zoneQuery) choice = WTD_UI_NONE;
    } else {
      bool accepted = false;
      for (const char* name : g_AcceptedPublisherNames) accepted = accepted || name == signer;
      if (accepted) {
        Q9LOG_DETAIL(kWhere, "signed by our company");
      } else {
        Q9LOG_DETAIL(kWhere, "signed by untrusted vendor", signer);
        Q9LOG_DETAIL(kWhere, "Internet Policy is to Deny");
        result = TRUST_E_SUBJECT_NOT_TRUSTED;
        decided = true;
      }
    }
  }

  if (!decided) {
    // fileInfo borrows widePath and fd, and data points to fileInfo, so all of them must outlive
    // the verify calls.
    WINTRUST_FILE_INFO fileInfo{16, widePath.c_str(), reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd)), nullptr};
    WINTRUST_DATA data{};
    data.cbStruct = 48;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &fileInfo;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    if (a_pInfo->bSilent) {
      Q9LOG_DETAIL(kWhere, "silent flag is set");
      // A silent run cannot ask anyone, so a package that needs confirmation is refused without
      // calling WinVerifyTrust.
      if (choice == WTD_UI_ALL) {
        Q9LOG_DETAIL(kWhere, "UI level is ALL - fail");
        result = TRUST_E_SUBJECT_NOT_TRUSTED;
      } else {
        data.dwUIChoice = WTD_UI_NONE;
        Q9LOG_DETAIL(kWhere, "set UI level to None and call WinVerifyTrust");
        result = verify(INVALID_HANDLE_VALUE, &action, &data);
      }
    } else {
      Q9LOG_DETAIL(kWhere, "NOT silent mode and call WinVerifyTrust directly");
      if (choice == WTD_UI_ALL) {
        // WTD_UI_NOBAD shows the dialog for a good signature but suppresses the one for a bad
        // signature, which just returns its error.
        data.dwUIChoice = WTD_UI_NOBAD;
        Q9LOG_DETAIL(kWhere, "WinVerifyTrust requires user interaction, (hwnd)", static_cast<const void*>(a_pInfo->hwndOwner));
        // The two messages bracket the blocking call: wParam 0 before the dialog can appear, 1
        // once it is over, whatever the result.
        Post(a_pInfo->hwndOwner, WM_PACKAGE_TRUST_UI, 0, 0);
        result = verify(a_pInfo->hwndOwner, &action, &data);
        Post(a_pInfo->hwndOwner, WM_PACKAGE_TRUST_UI, 1, 0);
      } else {
        data.dwUIChoice = WTD_UI_NONE;
        result = verify(INVALID_HANDLE_VALUE, &action, &data);
        // The signer check has already passed here, so a chain ending in the test root counts as
        // success. A signer accepted by name alone keeps the error.
        if (trusted && result == CERT_E_UNTRUSTEDTESTROOT) result = 0;
      }
    }
  }
  ::close(fd);
  FreeLibrary(lib);
  Q9LOG_DETAIL(kWhere, "exit", static_cast<unsigned>(result));
  return result;
}
