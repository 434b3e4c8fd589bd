// The client's main window on wxWidgets: a frame built in code with the
// controls of the main dialog (by their ids) and the banner, the window side
// of ISimpleModeView, and the message-layer window published to the user's
// other processes under the application title, through which the control
// program and the program's other parts reach it. What it shows and does is
// decided by CSimpleModeDlg; the application's side of the view is left to
// the class that derives from it.
#pragma once

#include <wx/bitmap.h>
#include <wx/frame.h>
#include <wx/image.h>

#include <functional>
#include <map>
#include <memory>

#include "SimpleModeDlg.h"
#include "msg/remote.h"

class CGraphStatic;
class wxPanel;
class wxStaticText;
class wxBoxSizer;
class wxBitmap;
class CBalloonSystemTray;
namespace q9power {
class LogindWatch;
}
class CWxTrayShell;
class CDetailsPropertySheet;
class CServerDlgWnd;
class IServerDlgHost;

// The environment variable that publishes the main window's number to the
// processes the client starts.
#define Q9_CLIENT_WINDOW_VARIABLE "HVC{7C3E1B94-5D2A-4F86-A0B3-91E4C8D27F65}"

// Messages of the main window that other processes may send it.
constexpr UINT WM_MAIN_ATTENTION = WM_USER + 48;     // 1072: 0 before and 1 after a modal box
constexpr UINT WM_MAIN_REMOVE_TRAY = WM_USER + 51;   // 1075
constexpr UINT WM_MAIN_REQUEST_EXIT = WM_USER + 52;  // 1076
constexpr UINT WM_MAIN_QUERY_HIDDEN = WM_USER + 53;  // 1077
constexpr UINT WM_MAIN_SET_BALLOON = 32782;
// Shutdown, suspend and resume as logind tells them (wParam q9power::PowerEvent), and SIGTERM or SIGHUP (wParam 0).
constexpr UINT WM_MAIN_POWER = WM_APP + 60;
constexpr UINT WM_MAIN_NLA_START = WM_APP + 26;  // 32794: start the location controller
// The window's own: its destruction tried again once the message boxes over it have returned.
constexpr UINT WM_MAIN_DESTROY_AGAIN = WM_APP + 61;

class CSimpleModeFrame : public wxFrame, public ISimpleModeView {
 public:
  explicit CSimpleModeFrame(const wxString& title);
  ~CSimpleModeFrame() override;

  // The banner's colours and logo (an image file of any type wxWidgets reads;
  // empty: none), as the customization gives them.
  // logoType: the customization's type of the logo ("ico": a 48-pixel icon;
  // any other: a picture up to 96 by 48 that moves the banner's texts right of it).
  void SetBannerLook(const wxColour& back, const wxColour& text, const wxString& logoFile,
                     const wxString& logoType = wxString());
  // The client area's picture every control takes its background from, and the banner's place in it.
  wxWindow* Body() const { return m_body; }
  const wxBitmap& BackBuffer() const { return m_back; }
  wxRect BannerRect() const;
  // The generic tray icons instead of the branded ones (before Attach).
  void UseGenericTrayIcons(bool generic) { m_bGenericTray = generic; }

  // The session document and the profile; the decisions start with them.
  void Attach(CStandaloneDoc* doc, CStandaloneProfile* profile);
  CSimpleModeDlg* Logic() { return m_logic.get(); }

  HWND GetSafeHwnd() const { return m_hWnd; }
  DWORD PublishedId() const { return m_published.id(); }
  void ToggleAppVisibility();
  void BringToTop();

  // The window side of the view.
  void SetControlText(int id, const char* text) override;
  CString GetControlText(int id) override;
  void ShowControl(int id, bool show) override;
  void EnableControl(int id, bool enable) override;
  void SetCheck(int id, bool checked) override;
  bool IsWindowVisible() override;
  bool IsWindowMinimized() override;
  void HideWindow() override;
  void ShowAndRaise() override;
  void Flash(bool on) override;
  void DestroyMainWindow() override;
  void PostToSelf(UINT message, WPARAM wParam, LPARAM lParam) override;
  void StartTimer(UINT id, UINT milliseconds) override;
  void StopTimer(UINT id) override;
  void SetTrayKey(int key) override;
  void SetTrayTooltip(const char* text) override;
  DWORD WindowHandle() override { return PublishedId(); }
  DWORD FindControlWindow() override;
  bool SendReply(DWORD window, std::uint32_t code, const std::vector<std::uint8_t>& record,
                 DWORD milliseconds) override;
  void WaitDispatching(const std::function<bool()>& condition, DWORD milliseconds) override;
  void ShowBalloon(const char* text, const char* title, DWORD infoFlags) override;
  void ClearBalloon() override;
  UINT DoubleClickTime() override;
  bool CloseOpenTrayPanel() override;
  void AddGraphSample(std::uint64_t receiveBits, std::uint64_t sendBits) override;
  void AddGraphGaps(int count) override;
  void DestroyDetailsWindow() override;
  bool CreateShutdownBlock() override;
  void ReleaseShutdownBlock() override;

  // The server picker, made once as a child dialog of this window, run
  // modally: IDOK_RESULT when a new server was accepted.
  int RunServerPicker(IServerDlgHost& host, bool readOnly, std::function<bool(const char*)> yesNo);
  CServerDlgWnd* ServerPicker() const { return m_pServerDlg; }

  // The tray icon (null before Attach).
  CBalloonSystemTray* Tray() { return m_tray.get(); }

  // The details window, built on first use, on a tab (-1: the one it shows).
  void OnBnClickedDetails(int tab);
  // Command 2056: the notifications tab with its list filled anew.
  void OnShowNotifications();
  CDetailsPropertySheet* DetailsSheet() { return m_details.get(); }
  CStandaloneDoc* Document() const { return m_pDoc; }
  // Whether the window was asked to go (it is deleted from the next idle time).
  bool IsDestroying() const { return m_bDestroyAsked; }
  // A message box over the window has returned: a destruction that waited
  // for it is tried again from the window's own loop.
  void OnBoxReturned() {
    if (m_bDestroyAsked && !m_bDestroying) PostToSelf(WM_MAIN_DESTROY_AGAIN, 0, 0);
  }
  CStandaloneProfile* Profile() const { return m_pProfile; }
  // The client program's and the API library's file versions ("%u,%u,%u,%u");
  // false where there is no application.
  virtual bool GetVersions(CString& build, CString& api) {
    (void)build, (void)api;
    return false;
  }

 protected:
  // Called when the window is gone for good (the program ends with it).
  virtual void OnMainWindowDestroyed() {}
  // Called as the window is asked to go, before it is destroyed: true when
  // boxes over it were still open (answered now), so that it goes only once
  // their loops have returned (destroyed under an open box, the box would be
  // deleted with it while its caller still waits on it). Each box's return
  // calls OnBoxReturned.
  virtual bool OnDestroyRequested() { return false; }
  // The windows around the main window see each message first (timers and
  // commands included); true when handled, with the result set.
  virtual bool OnAuxiliaryMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    (void)message, (void)wParam, (void)lParam, (void)result;
    return false;
  }

 private:
  static LRESULT WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT OnWindowMessage(UINT message, WPARAM wParam, LPARAM lParam);
  void BuildControls();
  void BuildTrafficGroup();
  void ApplyColours();
  // Paints the back buffer: the gradient, the banner with its picture and logo.
  bool DrawBackground();
  void OnShowGraph();
  void ShowAutoConnectButton(bool shown);
  void ShowPopupMenu(const wxPoint& at);
  void OnCommand(int id);
  wxWindow* Control(int id) const;

  HWND m_hWnd = nullptr;
  q9msg::PublishedWindow m_published;
  std::unique_ptr<CSimpleModeDlg> m_logic;
  CStandaloneDoc* m_pDoc = nullptr;
  CStandaloneProfile* m_pProfile = nullptr;
  std::unique_ptr<CDetailsPropertySheet> m_details;
  CServerDlgWnd* m_pServerDlg = nullptr;  // a child dialog: destroyed with this window
  std::map<int, wxWindow*> m_controls;
  wxWindow* m_body = nullptr;
  wxBitmap m_back;                 // the back buffer: full window size
  bool m_bBackDirty = true;
  wxColour m_bannerColour{115, 132, 149}, m_bannerTextColour{255, 255, 255};
  wxImage m_logo;                  // the customization's logo (none: the default banner icon)
  bool m_bLogoIsIcon = false;
  bool m_bGenericTray = false;
  bool m_bGraphShown = true;
  bool m_bAutoConnectShown = true;
  CGraphStatic* m_graphs[2] = {nullptr, nullptr};  // receive, send
  std::map<int, wxRect> m_home;    // the template's rectangles of the controls that move
  UINT m_uLocateFirst = 0, m_uMultipleInstance = 0;
  UINT m_uVpnStart = 0, m_uVpnInfo = 0, m_uVpnSession = 0;
  UINT m_uTaskbarCreated = 0;
  std::unique_ptr<CWxTrayShell> m_trayShell;
  std::unique_ptr<CBalloonSystemTray> m_tray;
  std::unique_ptr<q9power::LogindWatch> m_power;
  unsigned m_signalSources[2] = {0, 0};
  bool m_bDestroying = false;
  bool m_bDestroyAsked = false;
  bool m_bAskingDocument = false;
  bool m_bIgnoreMessages = false;
};
