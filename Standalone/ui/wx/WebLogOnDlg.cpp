#include "WebLogOnDlg.h"

#include <wx/button.h>
#include <wx/display.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "WebLogonHosting.h"
#include "m_log.h"
#include "msg/window.h"
#include "webview/webview_wx.h"

namespace {

constexpr const char* kCancelWhere = "CWebLogOnDlg::OnCancel";
// Template 2139 is 472 by 353 dialog units.
const wxSize kTemplateSize(708, 574);
const wxSize kSmallest(300, 300);

// The placeholder the browser is made in: what it holds beside its text fills
// it, when it comes and whenever the placeholder's size changes. The browser
// may come after the last size change (the window laid out before it is
// shown), so its arrival is a moment of its own.
class BrowserPlace : public wxPanel {
 public:
  explicit BrowserPlace(wxWindow* parent) : wxPanel(parent, IDC_WEBLOGON_LOADING) {
    Bind(wxEVT_SIZE, [this](wxSizeEvent& e) {
      FitChildren();
      e.Skip();
    });
  }
  void AddChild(wxWindowBase* child) override {
    wxPanel::AddChild(child);
    // The child sets its own size once its creation ends, after this.
    CallAfter([this] { FitChildren(); });
  }

 private:
  void FitChildren() {
    for (wxWindow* child : GetChildren())
      if (!dynamic_cast<wxStaticText*>(child)) child->SetSize(GetClientSize());
  }
};

}  // namespace

CWebLogOnDlg::CWebLogOnDlg(wxWindow* mainWindow, WebLogonHost host)
    : wxFrame(mainWindow, IDD_WEBLOGON_DLG, wxEmptyString, wxDefaultPosition, kTemplateSize,
              wxDEFAULT_FRAME_STYLE | wxFRAME_FLOAT_ON_PARENT),
      m_main(mainWindow),
      m_host(std::move(host)) {
  auto* panel = new wxPanel(this);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  // A static cannot hold the browser here: the placeholder is a panel with the text.
  m_loading = new BrowserPlace(panel);
  new wxStaticText(m_loading, wxID_ANY, "Loading...", wxPoint(0, 0));
  m_loadingHandle = CreateMessageWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; }, nullptr);
  q9web::BindWindow(m_loadingHandle, m_loading);
  m_cancel = new wxButton(panel, IDC_WEBLOGON_CANCEL, "Cancel");
  const bool always = m_host.alwaysConnected && m_host.alwaysConnected();
  // In always-connected mode there is no way out: the browser takes all but 2 pixels.
  sizer->Add(m_loading, 1, wxEXPAND | wxALL, always ? 2 : 8);
  sizer->Add(m_cancel, 0, wxALIGN_RIGHT | wxRIGHT | wxBOTTOM, 8);
  if (always) m_cancel->Hide();
  panel->SetSizer(sizer);
  // The window is made (the browser's place asked for) long before it is
  // first shown: its panel has the frame's size from the start, so its
  // Cancel button is never laid out narrower than itself.
  panel->SetSize(GetClientSize());
  SetMinSize(kSmallest);
  if (m_host.appTitle) wxFrame::SetTitle(wxString::FromUTF8(m_host.appTitle().GetString()));
  m_cancel->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnCancel(); });
  Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& e) {
    if (e.CanVeto()) {
      e.Veto();
      OnCancel();
    } else {
      Destroy();
    }
  });
  Bind(wxEVT_ICONIZE, [this](wxIconizeEvent& e) {
    // Minimised beside a main window in sight: both go to the notification
    // area. Minimised with the main window (the window manager takes a
    // window's transients along when it minimises it) it stays with it, and
    // comes back with its restore. The main window's own news of that may
    // come after this window's: the look is taken once the events that came
    // with it are handled.
    if (!e.IsIconized()) return;
    CallAfter([this] {
      const auto* main = dynamic_cast<wxTopLevelWindow*>(m_main);
      if (!IsIconized() || !IsShown() || !m_main || !m_main->IsShown() || (main && main->IsIconized())) return;
      // Withdrawn first: restored from the minimised state it would map
      // again, and the window manager would restore the main window with it.
      Show(false);
      Iconize(false);
      if (m_host.minimizeMainToTray) m_host.minimizeMainToTray();
    });
  });
}

CWebLogOnDlg::~CWebLogOnDlg() {
  SetMainEnabled(true);
  // The API's browser goes before its window.
  if (m_host.stopWebLogon) m_host.stopWebLogon();
  q9web::BindWindow(m_loadingHandle, nullptr);
  DestroyWindow(m_loadingHandle);
}

wxWindow* CWebLogOnDlg::LoadingCtrl() const { return m_loading; }

void CWebLogOnDlg::SetMainEnabled(bool enabled) {
  if (m_main && !m_main->IsBeingDeleted()) m_main->Enable(enabled);
}

void CWebLogOnDlg::SetTitle(const char* url, const char* alias) {
  const CString title = WebLogonTitle(url, alias, m_host.appTitle ? m_host.appTitle().GetString() : "");
  wxFrame::SetTitle(wxString::FromUTF8(title.GetString()));
}

bool CWebLogOnDlg::Show(bool show) {
  if (show) {
    SetMainEnabled(false);
    // Placed by the main window only while it is shown: a hidden one has no place on the screen.
    if (m_main && m_main->IsShown()) {
      // A quarter of the main window's width right of its left edge, half its height above its top.
      const wxRect main = m_main->GetScreenRect();
      wxRect rect(wxPoint(main.x + main.width / 4, main.y - main.height / 2), GetSize());
      // Kept on the screen.
      const int display = wxDisplay::GetFromWindow(m_main);
      const wxRect area = wxDisplay(display == wxNOT_FOUND ? 0u : static_cast<unsigned>(display)).GetClientArea();
      rect.x = std::max(area.x, std::min(rect.x, area.GetRight() + 1 - rect.width));
      rect.y = std::max(area.y, std::min(rect.y, area.GetBottom() + 1 - rect.height));
      Move(rect.GetPosition());
    }
  } else {
    SetMainEnabled(true);
  }
  return wxFrame::Show(show);
}

void CWebLogOnDlg::OnCancel() {
  if (!IsShown()) {
    Q9LOG_ERROR(kCancelWhere, "OnCancel() call when window is not visible");
    return;
  }
  if (!(m_host.alwaysConnected && m_host.alwaysConnected())) {
    Q9LOG_DETAIL(kCancelWhere, "Prompt for Cancelling");
    const CString title = m_host.appTitle ? m_host.appTitle() : CString();
    if (!m_host.askYesNo || !m_host.askYesNo(SFormat(kWebLogonCancelQuestion, title.GetString()))) return;
  }
  if (m_host.onCancelled) m_host.onCancelled();
  SetMainEnabled(true);
  Show(false);
}
