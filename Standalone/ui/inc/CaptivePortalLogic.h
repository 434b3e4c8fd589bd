// What the captive-portal window (dialog 2141) decides without a display: the
// check after each completed page, the refreshes after a navigation error,
// Cancel, where the window goes, the answers of its browser's site (URL
// actions, commands) and its title; and strings 65226 and 65227 in the
// client's nine languages.
#pragma once

#include <functional>

#include "com/guid.h"
#include "com/variant.h"
#include "m_strings.h"
#include "win/types.h"

enum : int { IDD_CAPTIVE_PORTAL_DLG = 2141, IDC_CAPTIVE_PORTAL_BROWSER = 2397, IDC_CAPTIVE_PORTAL_CANCEL = 2 };
enum : UINT { IDS_CAPTIVE_PORTAL_CANCEL_QUESTION = 65226, IDS_CAPTIVE_PORTAL_TITLE = 65227 };

// The smallest size the window can be given (pixels).
constexpr int kCaptivePortalMinSize = 500;

// One language's strings 65226 and 65227.
struct CaptivePortalStrings {
  unsigned short lang;  // LANGID
  const char* cancelQuestion;  // %s: the application title
  const char* title;           // %1: the page title, %2: the application title
};
extern const CaptivePortalStrings kCaptivePortalStrings[9];

// A completed page (WebCtrlDocumentComplete): what is done after the counters are reset.
enum class PageCheck {
  Hidden,         // the window is not shown: only logged
  UnknownScheme,  // neither http:// nor https:// (about:blank among them)
  Detect,         // another page than the probe: a detection decides
  ProbeText,      // the probe address: its text decides
};
PageCheck CaptivePortalPageCheck(bool visible, const char* url, const char* probeUrl);
// The probe page's text against the expected content less its trailing line
// feeds, with regard to case.
bool CaptivePortalProbeTextMatches(const CString& pageText, const CString& expectedContent);

// The refreshes allowed after navigation errors: twice per address.
class CNavigateErrorCounter {
 public:
  enum Action { RefreshFirst, RefreshAgain, GiveUp };
  Action OnError(const CString& url);
  // A navigation that succeeded.
  void Reset() {
    m_strLastErrorUrl.Empty();
    m_nRefreshCount = 0;
  }
  unsigned Count() const { return m_nRefreshCount; }
  const CString& LastErrorUrl() const { return m_strLastErrorUrl; }

 private:
  CString m_strLastErrorUrl;
  unsigned m_nRefreshCount = 0;
};

// Cancel (the button, the close box, the page's window.close()).
enum class CancelOutcome {
  Ignored,     // not shown, or no owner
  Kept,        // the user answered No: nothing changes
  Cancelled,   // the user gave up on the portal: the owner is told, then the window closes
  Resolved,    // the portal is gone: the owner is told, then the window closes
  Closed,      // always disconnected: closes without a check
};
struct CancelSteps {
  std::function<bool()> detect;     // true: a portal still answers
  std::function<bool()> askCancel;  // the question 65226; true for Yes
};
CancelOutcome CaptivePortalCancel(bool visible, bool hasOwner, bool alwaysDisconnected, const CancelSteps& steps);

// Where the window goes when it is shown: a quarter of the owner's width right
// of its left edge, half its height above its top (division towards zero).
POINT CaptivePortalPosition(const RECT& owner);
// A rectangle moved (not resized, unless larger) so that it lies inside the area.
RECT KeepInside(const RECT& window, const RECT& area);

// The site's security manager: S_FALSE with the policy written for the
// actions it decides, INET_E_DEFAULT_ACTION (nothing written) for the others.
constexpr HRESULT kInetDefaultAction = static_cast<HRESULT>(0x800C0011u);
HRESULT CaptivePortalUrlAction(DWORD action, DWORD* policy);
// The site's command target (IOleCommandTarget::Exec): script errors are
// answered "go on, show nothing".
HRESULT CaptivePortalExec(const GUID* group, DWORD command, VARIANT* out);

// The window title for a page title: the pattern (string 65227; null when it
// cannot be found, which gives an empty title) filled with the page title and
// the application title.
CString CaptivePortalTitle(const char* pattern, const char* pageTitle, const char* appTitle);
