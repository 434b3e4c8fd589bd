// The trust decision for a gateway, and the two forms of the security alert.
#include "ServerWhiteList.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "HostResources.h"
#include "UIPAddress.h"
#include "UrlZone.h"
#include "m_digest.h"
#include "m_exception.h"
#include "m_log.h"
#include "m_paths.h"
#include "m_uac_helpers.h"
#include "m_wide.h"
#include "sysinfo.h"
#include "urlzone/security_manager.h"

namespace q9 {

namespace {

constexpr const char* kClass = "q9::security::ServerWhiteList::";
constexpr DWORD kLowIntegrity = 0x1000;
// A record holds the 32 digits of its key; anything much longer is not one.
constexpr std::size_t kMaxRecordBytes = 4096;
// How far a record's stamp may lie ahead of the clock (a clock set back a little).
constexpr long long kRecordClockSkewSeconds = 2;

// A line written whatever the log level.
void Always(const CString& text) {
  if (IUErrorLog* log = q9log::Current()) log->WriteLogStringAlways((text + "\n").GetString());
}

CString Quoted(const CStringW& server) { return "\"" + Narrow(server) + "\""; }

CString Fn(const char* method) { return CString(kClass) + method; }

// The string with the server in place of its "%s".
CStringW WithServer(UINT id, const CStringW& server) {
  CStringW text = NAContainer::loadStringFromResources(id);
  text.Replace(u"%s", server.GetString());
  return text;
}

}  // namespace

namespace security {

CStringW ServerWhiteList::httpsPattern(const CStringW& server) {
  return u"https://" + Widen(HostAddressWithBrackets(Narrow(server)));
}

CStringW ServerWhiteList::sessionTrustKey(const CStringW& server, const CStringW& sid) {
  std::string bytes = ToUtf8String(server + LastEightChars(sid));
  unsigned char digest[16];
  CMD5 md5;
  md5.Update(bytes.data(), static_cast<int>(bytes.size()));
  md5.Final(digest);
  return BytesToHexString(digest);
}

CStringW ServerWhiteList::sessionRecordPath(const CStringW& server, const CStringW& sid, const CStringW& prefix) {
  return Widen(SAddBackslash(SGetTempPath())) + prefix + sessionTrustKey(server, sid);
}

bool ServerWhiteList::promptAddServerToWhiteList(const CStringW& server, const CStringW& sid, const CStringW& prefix) {
  Q9LOG_DETAIL(Fn("promptAddServerToWhiteList"), Narrow(server));
  if (isServerOnWhiteList(server, sid, prefix)) {
    Always("server is on white list");
    return true;
  }
  switch (showTrustDialog(server)) {
    case kAllowForSession:
      Always("user asked to allow this server for this session only");
      setTrustedForSession(server, sid, u"q9session");
      return true;
    case kAlwaysAllow:
      Always("user asked to add to Trusted Sites list");
      AddToTrustedSitesList(server);
      return true;
    default:
      Always("user denied access to this server");
      return false;
  }
}

bool ServerWhiteList::isServerOnWhiteList(const CStringW& server, const CStringW& sid, const CStringW& prefix) {
  Q9LOG_DETAIL(Fn("isServerOnWhiteList"), Narrow(server));
  if (isInTrustedSitesZone(server)) {
    Always(Quoted(server) + " server is on Trusted Sites list");
    return true;
  }
  if (isTrustedForSession(server, sid, prefix)) {
    Always(Quoted(server) + " server is allowed for this session only");
    return true;
  }
  return false;
}

bool ServerWhiteList::isInTrustedSitesZone(const CStringW& server) {
  bool in = isURLInZone(Narrow(httpsPattern(server)), q9zone::URLZONE_TRUSTED);
  Always(Quoted(server) + (in ? " server is on Trusted Sites list" : " server is NOT on Trusted Sites list"));
  return in;
}

bool ServerWhiteList::isTrustedForSession(const CStringW& server, const CStringW& sid, const CStringW& prefix) {
  CString path = Narrow(sessionRecordPath(server, sid, prefix));
  // Read through the one descriptor that was checked: never a link, a device
  // or a file that another user could have put there.
  int fd = ::open(path.GetString(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool usable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
  if (!usable) {
    ::close(fd);
    return false;
  }
  // The file system stamps a write with the fine clock, which runs up to a
  // tick ahead of the coarse one that time() reads: a record written just now
  // can look a second into the future. Ages are taken on the fine clock, and
  // only a stamp further ahead than a clock step explains is refused.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  long long age = static_cast<long long>(now.tv_sec) - static_cast<long long>(st.st_mtim.tv_sec);
  if (age > kRecordLifetimeSeconds || age < -kRecordClockSkewSeconds) {
    ::close(fd);
    Q9LOG_WARN(Fn("isTrustedForSession"), "file is older than 24 hrs", SFormat("%lld", static_cast<long long>(st.st_mtime)));
    return false;
  }
  std::string content;
  char buffer[512];
  bool readable = true;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) readable = false;
    if (n <= 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > kMaxRecordBytes) break;
  }
  ::close(fd);
  return readable && content == ToUtf8String(sessionTrustKey(server, sid));
}

void ServerWhiteList::setTrustedForSession(const CStringW& server, const CStringW& sid, const CStringW& prefix) {
  try {
    writeToFile(sessionRecordPath(server, sid, prefix), sessionTrustKey(server, sid));
  } catch (...) {
    Q9LOG_CAUGHT(Fn("setTrustedForSession"), Fn("setTrustedForSession") + " - EXCEPTION");
  }
}

bool ServerWhiteList::AddToTrustedSitesList(const CStringW& server) {
  static const CString kFunction = Fn("AddToTrustedSitesList");
  try {
    if (IsVistaOrLater() && GetCurrentProcessIntegrityLevel() == kLowIntegrity)
      Q9_THROW(-1, kFunction, "Elevation required");
    q9zone::InternetSecurityManager manager;
    HRESULT hr = manager.SetZoneMapping(q9zone::URLZONE_TRUSTED, httpsPattern(server).GetString(), q9zone::SZM_CREATE);
    if (hr < 0) Q9_THROW(-1, kFunction, "SetZoneMapping() FAILED", SFormat("%ld", static_cast<long>(hr)));
    return true;
  } catch (...) {
    Q9LOG_CAUGHT(kFunction, kFunction + " - EXCEPTION");
  }
  return false;
}

int ServerWhiteList::showTrustDialog(const CStringW& server) {
  if (IsVistaOrLater()) {
    ui::TrustedSitesListDialog alert(NAContainer::HostInstance(), server);
    if (alert.Show(nullptr) == S_OK) {
      if (alert.m_nButtonResult == NAContainer::IDS_ALWAYS_ALLOW) return kAlwaysAllow;
      if (alert.m_nButtonResult == NAContainer::IDS_ALLOW_SESSION) return kAllowForSession;
      return kDeny;
    }
  }
  ui::QNServerIsNotTrustedDlg classic(server);
  if (classic.DoModal(NAContainer::HostInstance(), MAKEINTRESOURCEA(NAContainer::IDD_SERVER_NOT_TRUSTED), nullptr) != 1)
    return kDeny;
  return classic.m_bAlwaysAllow ? kAlwaysAllow : kAllowForSession;
}

}  // namespace security

namespace ui {

using namespace NAContainer;

TrustedSitesListDialog::TrustedSitesListDialog(HINSTANCE module, const CStringW& server) : UTaskDialog(module) {
  AddButton(IDS_ALWAYS_ALLOW, IDS_ALWAYS_ALLOW);
  AddButton(IDS_ALLOW_SESSION, IDS_ALLOW_SESSION);
  AddButton(IDS_DENY, IDS_DENY);
  SetFlags(Flags() | TDF_USE_COMMAND_LINKS);
  SetCommonButtons(TDCBF_CANCEL_BUTTON);
  SetDefaultButton(IDS_DENY);
  SetWindowTitle(loadStringFromResources(IDS_SECURITY_ALERT));
  SetMainIcon(Icon::Warning);
  SetMainInstruction(WithServer(IDS_RUN_SITE_NOT_TRUSTED, server));
}

INT_PTR QNServerIsNotTrustedDlg::DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    UDlg::DialogProc(hwnd, message, wParam, lParam);
    SetForegroundWindow(hwnd);
    // The texts of network access, as the task dialog has them; the refusal is checked first.
    SetDlgItemTextA(hwnd, IDC_ALERT_TEXT, WrapText(Narrow(WithServer(IDS_RUN_SITE_NOT_TRUSTED, m_csServer)), 60).GetString());
    SetDlgItemTextA(hwnd, IDC_RADIO_ALWAYS, WrapText(Narrow(loadStringFromResources(IDS_ALWAYS_ALLOW)), 60).GetString());
    SetDlgItemTextA(hwnd, IDC_RADIO_SESSION, WrapText(Narrow(loadStringFromResources(IDS_ALLOW_SESSION)), 60).GetString());
    SetDlgItemTextA(hwnd, IDC_RADIO_DENY, WrapText(Narrow(loadStringFromResources(IDS_DENY)), 60).GetString());
    CheckDlgButton(hwnd, IDC_RADIO_DENY, BST_CHECKED);
    return TRUE;
  }
  if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
    int id = LOWORD(wParam);
    if (id == IDC_RADIO_ALWAYS || id == IDC_RADIO_SESSION || id == IDC_RADIO_DENY) {
      // One choice of the three at a time.
      for (int radio : {IDC_RADIO_ALWAYS, IDC_RADIO_SESSION, IDC_RADIO_DENY})
        CheckDlgButton(hwnd, radio, radio == id ? BST_CHECKED : BST_UNCHECKED);
      return TRUE;
    }
    if (id == IDOK) {
      if (IsDlgButtonChecked(hwnd, IDC_RADIO_DENY) == BST_CHECKED) {
        EndDialog(hwnd, FALSE);
      } else {
        m_bAlwaysAllow = IsDlgButtonChecked(hwnd, IDC_RADIO_ALWAYS) == BST_CHECKED;
        EndDialog(hwnd, TRUE);
      }
      return TRUE;
    }
    if (id == IDC_ALERT_CANCEL) {
      m_bAlwaysAllow = false;
      EndDialog(hwnd, FALSE);
      return TRUE;
    }
  }
  return UDlg::DialogProc(hwnd, message, wParam, lParam);
}

}  // namespace ui
}  // namespace q9
