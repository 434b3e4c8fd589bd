/*
 * Fills and places a tray panel, then turns its button presses into calls on the host.
 * OnInitDialog resets three layout flags and ends in ShowAt, which updates the mode buttons,
 * refreshes texts and rows, and then measures and shows the panel. Refresh derives the flags from
 * the host's state and ApplyLayout turns them into visible rows, so the flags must match what is
 * on screen. OnCommand hands each known choice to m_host.
 */
#include "TrayMenuDlg.h"

namespace {

constexpr int kStateAuthenticatingInBrowser = 8;

// The block's title is filled into "<b>%1</b>".
CString BlockTitle() { return CString("<b>") + TrayPanelString(2400) + "</b>"; }

}  // namespace

// Unknown ids give an empty literal rather than null, so callers can append or display the result
// without a check. The strings are static and must not be freed.
const char* TrayPanelString(int id) {
  switch (id) {
    case IDC_TRAY_TITLE: return "Connected";
    case IDC_TRAY_AUTO_CONNECT: return "Auto-Connect";
    case IDC_TRAY_CONNECT: return "Connect";
    case IDC_TRAY_DISCONNECT: return "Disconnect";
    case IDC_TRAY_MAIN_CONSOLE: return "Main Console...";
    case IDC_TRAY_RETRY_AUTH: return "Retry Authentication";
    case IDC_TRAY_DETAILS: return "Details...";
    case IDC_TRAY_NETWORK_DIAGNOSTICS: return "Network Diagnostics...";
    case IDC_TRAY_DIAGNOSTICS_REPORT: return "Diagnostics Report...";
    case IDC_TRAY_ABOUT: return "About...";
    case IDC_TRAY_EXIT: return "Exit";
    case 2400: return "Always Connected Mode";
    case 2406: return "Vardle Client attempts to connect automatically at login.";
    default: return "";
  }
}

// Each axis flips on its own to the other side of the click. With x 1900, width 300 and screen
// width 1920, the right edge would be 2200, so x becomes 1600. A panel ending exactly at the
// screen edge stays put.
POINT PlaceTrayPanel(POINT click, int width, int height, int screenWidth, int screenHeight) {
  POINT at = click;
  if (click.x + width > screenWidth) at.x = click.x - width;
  if (click.y + height > screenHeight) at.y = click.y - height;
  return at;
}

void CTrayMenuDialog::OnInitDialog() {
  // These values have to agree with the ApplyLayout call below, because Refresh skips the layout
  // while its new values equal the stored ones.
  m_bAutoRow = true;
  m_bAlwaysBlock = false;
  m_bRetry = false;
  if (m_host.AlwaysConnectedMode()) {
    m_view.SetControlText(IDC_TRAY_ALWAYS_TITLE, BlockTitle());
    m_view.SetControlText(IDC_TRAY_ALWAYS_TEXT, TrayPanelString(2406));
  }
  ApplyLayout();
  ShowAt();
}

void CTrayMenuDialog::ApplyLayout() {
  m_view.ShowControl(IDC_TRAY_AUTO_CONNECT, m_bAutoRow);
  m_view.ShowControl(IDC_TRAY_AUTO_SEPARATOR, m_bAutoRow);
  for (int id : {IDC_TRAY_CONNECT, IDC_TRAY_DISCONNECT, IDC_TRAY_EXIT_SEPARATOR, IDC_TRAY_EXIT})
    m_view.ShowControl(id, !m_bAlwaysBlock);
  for (int id : {IDC_TRAY_ALWAYS_GROUP, IDC_TRAY_ALWAYS_TITLE, IDC_TRAY_ALWAYS_TEXT})
    m_view.ShowControl(id, m_bAlwaysBlock);
  m_view.ShowControl(IDC_TRAY_RETRY_AUTH, m_bRetry);
  m_view.Relayout();
}

void CTrayMenuDialog::Refresh() {
  const bool always = m_host.AlwaysConnectedMode();
  const bool autoRow = m_host.HasCorporateDnsSuffixes() && !always;
  const bool retry = m_host.SessionState() == kStateAuthenticatingInBrowser && always;
  // The block's texts are written only on the switch into always-connected mode, before
  // ApplyLayout makes them visible.
  if (always && !m_bAlwaysBlock) {
    m_view.SetControlText(IDC_TRAY_ALWAYS_TITLE, BlockTitle());
    m_view.SetControlText(IDC_TRAY_ALWAYS_TEXT, TrayPanelString(2406));
  }
  if (autoRow != m_bAutoRow || always != m_bAlwaysBlock || retry != m_bRetry) {
    // Stored before the call because ApplyLayout takes no arguments and reads the members.
    m_bAutoRow = autoRow;
    m_bAlwaysBlock = always;
    m_bRetry = retry;
    ApplyLayout();
  }
  m_view.SetControlText(IDC_TRAY_TITLE, m_host.StatusText());
  CString server = m_host.ServerAlias();
  if (server.IsEmpty()) server = m_host.ServerAddress();
  // The static would take a single "&" for a mnemonic.
  server.Replace("&", "&&");
  m_view.SetControlText(IDC_TRAY_SERVER, server);
}

void CTrayMenuDialog::UpdateModeButtons() {
  const int mode = m_host.ConnectionMode();
  // A mode outside 1 to 3 leaves the current check marks as they are.
  if (mode < 1 || mode > 3) return;
  m_view.SetCheck(IDC_TRAY_CONNECT, mode == 1);
  m_view.SetCheck(IDC_TRAY_DISCONNECT, mode == 2);
  m_view.SetCheck(IDC_TRAY_AUTO_CONNECT, mode == 3);
}

void CTrayMenuDialog::ShowAt() {
  UpdateModeButtons();
  // Has to precede GetPanelSize: it may show or hide rows, and the placement needs the size of the
  // final layout.
  Refresh();
  int width = 0, height = 0, screenWidth = 0, screenHeight = 0;
  m_view.GetPanelSize(&width, &height);
  m_view.GetScreenSize(&screenWidth, &screenHeight);
  const POINT at = PlaceTrayPanel(m_click, width, height, screenWidth, screenHeight);
  m_view.ShowPanelAt(at.x, at.y);
  m_view.SetFocusTo(m_host.HasDocument() && m_host.HasCorporateDnsSuffixes() ? IDC_TRAY_AUTO_CONNECT
                                                                                         : IDC_TRAY_CONNECT);
}

void CTrayMenuDialog::OnCommand(int id) {
  // Sets or clears all three buttons in one pass, so exactly one mode stays checked.
  auto check = [this](int on) {
    for (int button : {IDC_TRAY_CONNECT, IDC_TRAY_DISCONNECT, IDC_TRAY_AUTO_CONNECT}) m_view.SetCheck(button, button == on);
  };
  switch (id) {
    case IDC_TRAY_CONNECT:
      m_host.PostCommand(ID_TRAY_TOGGLE_MAIN);
      check(IDC_TRAY_CONNECT);
      m_view.ClosePanel(1);
      m_host.OnAlwaysConnected();
      break;
    case IDC_TRAY_DISCONNECT:
      check(IDC_TRAY_DISCONNECT);
      m_host.PostCommand(ID_TRAY_TOGGLE_MAIN);
      m_host.OnAlwaysDisconnected();
      m_view.ClosePanel(1);
      break;
    case IDC_TRAY_AUTO_CONNECT:
      m_host.PostCommand(ID_TRAY_TOGGLE_MAIN);
      check(IDC_TRAY_AUTO_CONNECT);
      m_view.ClosePanel(1);
      m_host.OnAutoConnect();
      break;
    case IDC_TRAY_MAIN_CONSOLE:
      m_host.PostCommand(ID_TRAY_TOGGLE_MAIN);
      m_view.ClosePanel(1);
      break;
    case IDC_TRAY_RETRY_AUTH:
      // Reuses the two branches above, so the host's disconnect call is made before its connect
      // call.
      OnCommand(IDC_TRAY_DISCONNECT);
      OnCommand(IDC_TRAY_CONNECT);
      break;
    case IDC_TRAY_DETAILS:
      m_host.PostCommand(ID_TRAY_DETAILS_COMMAND);
      m_view.ClosePanel(1);
      break;
    case IDC_TRAY_NETWORK_DIAGNOSTICS:
      m_host.RunNetworkDiagnostics();
      break;
    case IDC_TRAY_DIAGNOSTICS_REPORT:
      m_host.PostCommand(ID_TRAY_REPORT_COMMAND);
      m_view.ClosePanel(1);
      break;
    case IDC_TRAY_ABOUT:
      m_host.PostCommand(ID_TRAY_ABOUT_COMMAND);
      m_view.ClosePanel(1);
      break;
    case IDC_TRAY_EXIT:
      m_host.PostCommand(ID_TRAY_EXIT_COMMAND);
      m_view.ClosePanel(1);
      break;
    default:
      break;
  }
}
