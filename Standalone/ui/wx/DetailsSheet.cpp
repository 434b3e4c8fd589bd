/*
 * Runs the modeless details window with its six tabs. CDetailsPropertySheet owns the page objects
 * for its whole life, while the frame and the controls are built on demand: a tab's controls are
 * created when it is first shown, by CSheetPage::Create. The first two pages poll the session
 * through a CPageTimer, the notifications page works on the document's list, and the text pages
 * build their text when opened or refreshed. DestroyWindow tells the created pages first, so that
 * timers stop and control pointers are cleared, and only then destroys the frame; a later Show
 * builds everything again.
 */
#include "DetailsSheet.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/imaglist.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include "DetailsHelper.h"
#include "DiagnosticsReport.h"
#include "NetworkDiag.h"
#include "NotificationScheduler.h"
#include "SessionClock.h"
#include "SimpleModeFrame.h"
#include "StandaloneDoc.h"
#include "StandaloneProfile.h"
#include "ViewLogs.h"
#include "client_registry.h"
#include "ctl_fonts.h"
#include "m_filelog.h"
#include "m_log.h"
#include "process/process.h"
#include "win/codepage.h"

// ---- the message layer's timer ---------------------------------------------------------

CPageTimer::CPageTimer(std::function<void(UINT_PTR)> onTimer) : m_onTimer(std::move(onTimer)) {}

// The timer is stopped before its window goes, and the window goes before this object does,
// because Proc reaches the object through the window's user data.
CPageTimer::~CPageTimer() {
  Stop();
  if (m_hWnd) DestroyWindow(m_hWnd);
}

// A WM_TIMER message can still be queued when Stop is called. The m_id test drops it, so the
// callback does not run for a stopped timer.
LRESULT CPageTimer::Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM) {
  auto* self = static_cast<CPageTimer*>(GetWindowUserData(hwnd));
  if (self && message == WM_TIMER && self->m_id != 0) self->m_onTimer(static_cast<UINT_PTR>(wParam));
  return 0;
}

// The message window is created on first use and kept for later starts. If the window or the timer
// cannot be made, m_id stays 0 and the page simply does not refresh by itself.
void CPageTimer::Start(UINT_PTR id, UINT period) {
  if (!m_hWnd) m_hWnd = CreateMessageWindow(Proc, this);
  if (m_hWnd) m_id = SetTimer(m_hWnd, id, period, nullptr) ? id : 0;
}

void CPageTimer::Stop() {
  if (m_hWnd && m_id) KillTimer(m_hWnd, m_id);
  m_id = 0;
}

// ---- pages -----------------------------------------------------------------------------

void CSheetPage::Create(wxPanel* panel) {
  // BuildControls and OnInitDialog rely on m_panel, so it is set first. Handlers bound later run
  // earlier in wxWidgets: a page's own button handler, bound in BuildControls, sees a click before
  // this one and must skip the ids it does not know, or Close would stop working.
  m_panel = panel;
  panel->Bind(wxEVT_BUTTON, [this](wxCommandEvent& e) {
    if (e.GetId() == IDC_PAGE_CLOSE || e.GetId() == IDC_PAGE_CANCEL) OnOK();
    else e.Skip();
  });
  BuildControls();
  OnInitDialog();
  panel->Layout();
}

// Closes the whole sheet, not just this page. It may be called from a button's handler because a
// wxFrame's Destroy is deferred until pending events are done.
void CSheetPage::OnOK() { m_sheet.DestroyWindow(); }

// Gives null before the panel exists, for an unknown id and for a control that is not a static
// text; SetText then does nothing.
wxStaticText* CSheetPage::Text(int id) const {
  return m_panel ? wxDynamicCast(m_panel->FindWindow(DetailsWindowId(id)), wxStaticText) : nullptr;
}

// Unchanged text is not set again, which spares the controls a repaint at each timer tick. The
// LabelText calls treat an ampersand as plain text, so a value such as "A&B" is not shown with a
// mnemonic.
void CSheetPage::SetText(int id, const CString& text) {
  if (wxStaticText* t = Text(id)) {
    const wxString label = wxString::FromUTF8(text.GetString());
    if (t->GetLabelText() != label) t->SetLabelText(label);
  }
}

namespace {

// A group box of label and value rows; the values are static texts with their ids.
wxStaticBoxSizer* ValueGroup(wxWindow* parent, const char* title, std::initializer_list<std::pair<int, const char*>> rows,
                             int labelIdOf = 0, int labelId = wxID_ANY) {
  // Each row yields two static texts. The value gets the id that SetText looks up later; the
  // caption gets an id only in the row whose value id equals labelIdOf, where it becomes labelId.
  auto* group = new wxStaticBoxSizer(wxVERTICAL, parent, title);
  auto* grid = new wxFlexGridSizer(2, 4, 12);
  grid->AddGrowableCol(1);
  for (const auto& row : rows) {
    auto* label = new wxStaticText(group->GetStaticBox(), row.first == labelIdOf ? labelId : wxID_ANY, row.second);
    grid->Add(label, 0, wxALIGN_CENTER_VERTICAL);
    // The fixed width and the missing autosize keep the layout still while values change; a longer
    // text is cut with an ellipsis.
    auto* value = new wxStaticText(group->GetStaticBox(), DetailsWindowId(row.first), "", wxDefaultPosition, wxSize(260, -1),
                                   wxST_NO_AUTORESIZE | wxST_ELLIPSIZE_END);
    grid->Add(value, 1, wxEXPAND | wxALIGN_CENTER_VERTICAL);
  }
  group->Add(grid, 1, wxEXPAND | wxALL, 4);
  return group;
}

}  // namespace

// ---- tab 0: session details ----------------------------------------------------------

CDetailsDlgNu::CDetailsDlgNu(CDetailsPropertySheet& sheet)
    : CSheetPage(sheet), m_timer([this](UINT_PTR) { RefreshValues(); }) {}

// Lays out the value groups on the left and the proxy, logging and tool controls on the right.
// RefreshValues fills the values by id, so a row added here also needs a SetText there.
void CDetailsDlgNu::BuildControls() {
  wxPanel* p = m_panel;
  auto* columns = new wxBoxSizer(wxHORIZONTAL);
  auto* left = new wxBoxSizer(wxVERTICAL);
  left->Add(ValueGroup(p, "Connection",
                       {{IDC_DETAILS_STATUS, "Status:"}, {IDC_DETAILS_SERVER, "Server:"}, {IDC_DETAILS_SESSION_ID, "Session ID:"}}),
            0, wxEXPAND | wxBOTTOM, 6);
  left->Add(ValueGroup(p, "Tunnel Details",
                       {{IDC_DETAILS_IPV4, "Client IPv4 address:"},
                        {IDC_DETAILS_IPV6, "Client IPv6 address:"},
                        {IDC_DETAILS_PROTOCOL_PORT, "Protocol/Port:"},
                        {IDC_DETAILS_PROTOCOL_VERSION, "Protocol Version:"},
                        {IDC_DETAILS_KEY_EXCHANGE, "Key Exchange Algorithm:"},
                        {IDC_DETAILS_CIPHER, "Cipher Algorithm:"},
                        {IDC_DETAILS_HASH, "Hash Algorithm:"},
                        {IDC_DETAILS_COMPRESSION, "Compression:"},
                        {IDC_DETAILS_IDLE_TIMEOUT, "Idle Session Timeout:"},
                        {IDC_DETAILS_IDLE, "Idle:"}},
                       IDC_DETAILS_PROTOCOL_PORT, IDC_DETAILS_PROTOCOL_PORT_LABEL),
            1, wxEXPAND);
  auto* right = new wxBoxSizer(wxVERTICAL);
  right->Add(ValueGroup(p, "Proxy Address", {{IDC_DETAILS_PROXY, "HTTPS Proxy"}}, IDC_DETAILS_PROXY,
                        IDC_DETAILS_PROXY_LABEL),
             0, wxEXPAND | wxBOTTOM, 6);
  auto* trouble = new wxStaticBoxSizer(wxVERTICAL, p, "Troubleshooting");
  wxWindow* box = trouble->GetStaticBox();
  // wxRB_GROUP starts the group, and the extended button joins it by being created next, so the
  // two exclude each other.
  m_standard = new wxRadioButton(box, IDC_STANDARD_LOGGING, "Standard logging", wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
  m_extended = new wxRadioButton(box, IDC_EXTENDED_LOGGING, "Extended logging");
  trouble->Add(m_standard, 0, wxALL, 3);
  trouble->Add(m_extended, 0, wxALL, 3);
  for (auto [id, caption] : {std::pair<int, const char*>{IDC_DIAGNOSTICS_REPORT, "Diagnostics Report..."},
                             {IDC_VIEW_LOGS, "View Logs..."},
                             {IDC_NETWORK_DIAGNOSTICS, "Network Diagnostics..."}})
    trouble->Add(new wxButton(box, id, caption), 0, wxEXPAND | wxALL, 3);
  right->Add(trouble, 0, wxEXPAND);
  right->AddStretchSpacer();
  right->Add(new wxButton(p, IDC_PAGE_CLOSE, "Close"), 0, wxALIGN_RIGHT | wxTOP, 6);
  columns->Add(left, 3, wxEXPAND | wxALL, 6);
  columns->Add(right, 2, wxEXPAND | wxALL, 6);
  p->SetSizer(columns);

  // Radio and button events are command events and travel up from the static box to the panel, so
  // one handler for each kind is enough.
  p->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent& e) {
    if (e.GetId() == IDC_STANDARD_LOGGING) OnStandardLogging();
    else if (e.GetId() == IDC_EXTENDED_LOGGING) OnExtendedLogging();
  });
  p->Bind(wxEVT_BUTTON, [this](wxCommandEvent& e) {
    switch (e.GetId()) {
      case IDC_DIAGNOSTICS_REPORT: RunDiagnosticsReportCommand(); break;
      case IDC_VIEW_LOGS: OnShowLog(); break;
      case IDC_NETWORK_DIAGNOSTICS: OnNetworkDiagnostics(); break;
      // Close is not handled here; skipping hands it to the handler bound in CSheetPage::Create.
      default: e.Skip(); break;
    }
  });
}

void CDetailsDlgNu::OnInitDialog() {
  // Any answer other than the standard button selects the extended one. SetValue sends no event,
  // so showing the stored level does not write it back.
  const bool standard = LoggingRadioForLevel(ReadLogLevelSetting()) == IDC_STANDARD_LOGGING;
  m_standard->SetValue(standard);
  m_extended->SetValue(!standard);
  // Filled once at once, as the timer's first tick comes only after a full period.
  RefreshValues();
  m_timer.Start(kDetailsRefreshTimer, kDetailsRefreshPeriod);
}

// The radio buttons are destroyed with the frame, so the pointers are dropped here; the page
// object itself lives on and can be created again.
void CDetailsDlgNu::OnWindowDestroyed() {
  m_timer.Stop();
  m_standard = m_extended = nullptr;
  CSheetPage::OnWindowDestroyed();
}

// Reads everything afresh from the main window and its document at each tick. Without a document
// the session counts as idle with an empty id, and the helpers are given the null document.
void CDetailsDlgNu::RefreshValues() {
  if (!m_panel) return;
  CSimpleModeFrame& main = m_sheet.Main();
  CStandaloneDoc* doc = main.Document();
  SetText(IDC_DETAILS_SERVER, ServerText(main.GetServerAddress(), main.GetServerAlias()));
  SessionStatus status = SessionStatusFor(doc ? doc->State() : SESSION_IDLE, doc ? doc->m_session.m_strId.GetString() : "");
  SetText(IDC_DETAILS_STATUS, status.status);
  SetText(IDC_DETAILS_SESSION_ID, status.sessionId);
  CollectFirstFavoriteParams(doc, m_params);
  const TunnelFields f = BuildTunnelDetails(m_params);
  SetText(IDC_DETAILS_IPV4, f.ipv4);
  SetText(IDC_DETAILS_IPV6, f.ipv6);
  SetText(IDC_DETAILS_PROTOCOL_PORT, f.protocolPort);
  SetText(IDC_DETAILS_PROTOCOL_VERSION, f.protocolVersion);
  SetText(IDC_DETAILS_COMPRESSION, f.compression);
  SetText(IDC_DETAILS_PROXY, f.proxy);
  SetText(IDC_DETAILS_KEY_EXCHANGE, f.keyExchange);
  SetText(IDC_DETAILS_CIPHER, f.cipher);
  SetText(IDC_DETAILS_HASH, f.hash);
  const IdleTexts idle = ComputeIdleTexts(doc, IsSessionChecksEnabled());
  SetText(IDC_DETAILS_IDLE, idle.idle);
  SetText(IDC_DETAILS_IDLE_TIMEOUT, idle.timeout);
}

void CDetailsDlgNu::OnStandardLogging() { ULogSettings::setLogLevel(kStandardLogLevel, 0); }
void CDetailsDlgNu::OnExtendedLogging() { ULogSettings::setLogLevel(kExtendedLogLevel, 0); }

// The icon is a local copy that stays alive until ShowModal returns, so its address remains valid
// for the dialog.
void CDetailsDlgNu::OnShowLog() {
  if (!m_panel) return;
  const wxIcon icon = m_sheet.Main().GetIcon();
  CViewLogs view(m_panel, {kLogFileName}, icon.IsOk() ? &icon : nullptr);
  view.ShowModal();
}

void CDetailsDlgNu::RunDiagnosticsReportCommand() { q9logview::RunDiagnosticsReport(&m_sheet.Main()); }

void CDetailsDlgNu::OnNetworkDiagnostics() {
  CSimpleModeFrame& main = m_sheet.Main();
  RunNetworkDiagnostics(main.GetSafeHwnd(), main.GetServerAddress());
}

// ---- tab 1: statistics ------------------------------------------------------------------

namespace {

// One direction of one counter group: the ids of its two value texts, the group's caption and the
// direction. The order of the table matters, because both methods of the page find a group by
// position: rows 2g and 2g + 1 belong to group g.
struct CounterRow {
  int bytesId, ratioId;
  const char* group;
  bool sent;
};
// Network access, optimized applications, total; received, then sent.
constexpr CounterRow kCounterRows[] = {
    {2370, 2373, "Network Access", false},         {2362, 2367, "Network Access", true},
    {2379, 2381, "Optimized Applications", false}, {2364, 2376, "Optimized Applications", true},
    {2368, 2371, "Total", false},                  {2360, 2365, "Total", true},
};

}  // namespace

CStatisticsPage::CStatisticsPage(CDetailsPropertySheet& sheet)
    : CSheetPage(sheet), m_timer([this](UINT_PTR) { RefreshCounters(); }) {}

void CStatisticsPage::BuildControls() {
  wxPanel* p = m_panel;
  auto* root = new wxBoxSizer(wxVERTICAL);
  // Three boxes with two rows each. A grid row has four cells: direction, bytes, the compression
  // caption and the ratio; the byte column takes the spare width.
  for (int g = 0; g < 3; ++g) {
    auto* group = new wxStaticBoxSizer(wxVERTICAL, p, kCounterRows[g * 2].group);
    auto* grid = new wxFlexGridSizer(4, 4, 12);
    grid->AddGrowableCol(1);
    for (int r = 0; r < 2; ++r) {
      const CounterRow& row = kCounterRows[g * 2 + r];
      wxWindow* box = group->GetStaticBox();
      grid->Add(new wxStaticText(box, wxID_ANY, row.sent ? "Sent:" : "Received:"));
      grid->Add(new wxStaticText(box, row.bytesId, "", wxDefaultPosition, wxSize(140, -1), wxST_NO_AUTORESIZE), 1, wxEXPAND);
      grid->Add(new wxStaticText(box, wxID_ANY, "Compression:"));
      grid->Add(new wxStaticText(box, row.ratioId, "0 %", wxDefaultPosition, wxSize(70, -1), wxST_NO_AUTORESIZE));
    }
    group->Add(grid, 1, wxEXPAND | wxALL, 4);
    root->Add(group, 0, wxEXPAND | wxALL, 6);
  }
  root->AddStretchSpacer();
  root->Add(new wxButton(p, IDC_PAGE_CANCEL, "Close"), 0, wxALIGN_RIGHT | wxALL, 6);
  p->SetSizer(root);
}

void CStatisticsPage::OnInitDialog() {
  m_timer.Start(kStatisticsTimer, kStatisticsPeriod);
  RefreshCounters();
}

// The timer stops before the controls are gone, so no tick looks for them afterwards.
void CStatisticsPage::OnWindowDestroyed() {
  m_timer.Stop();
  CSheetPage::OnWindowDestroyed();
}

void CStatisticsPage::RefreshCounters() {
  if (!m_panel) return;
  CStandaloneDoc* doc = m_sheet.Main().Document();
  // Without a document the groups all point at this default set of counters, so the page shows its
  // values instead of those of an ended session.
  const TrafficCounters none;
  const TrafficCounters* groups[3] = {&none, &none, &none};
  if (doc) {
    groups[0] = &doc->m_session.m_vpn;
    groups[1] = &doc->m_session.m_dynamic;
    groups[2] = &doc->m_session.m_session;
  }
  for (int i = 0; i < 6; ++i) {
    // Integer division pairs the rows with the groups: row 3 gives 3 / 2 = 1, the optimized
    // applications, and its sent flag selects the sent counters.
    const TrafficCounters& c = *groups[i / 2];
    const CounterRow& row = kCounterRows[i];
    const std::uint64_t value = row.sent ? c.sent : c.received;
    const std::uint64_t compressed = row.sent ? c.compressedSent : c.compressedReceived;
    SetText(row.bytesId, FormatByteSize(value));
    SetText(row.ratioId, FormatCompressionRatio(value, compressed));
  }
}

// ---- the copy menu ------------------------------------------------------------------------

std::unique_ptr<wxMenu> MakeCopyMenu(wxTextCtrl* edit) {
  auto menu = std::make_unique<wxMenu>();
  menu->Append(CopyMenuItem(ID_COPY_COPY), "&Copy");
  menu->Append(CopyMenuItem(ID_COPY_SELECT_ALL), "Select &All");
  menu->Append(CopyMenuItem(ID_COPY_CLEAR_SELECTION), "C&lear Selection");
  long from = 0, to = 0;
  edit->GetSelection(&from, &to);
  // Equal ends mean that nothing is selected, so Copy and Clear Selection are greyed while Select
  // All stays available.
  const bool selection = from != to;
  menu->Enable(CopyMenuItem(ID_COPY_COPY), selection);
  menu->Enable(CopyMenuItem(ID_COPY_CLEAR_SELECTION), selection);
  return menu;
}

void RunCopyCommand(wxTextCtrl* edit, int command) {
  switch (command) {
    case ID_COPY_COPY: edit->Copy(); break;
    // In wxTextCtrl the pair (-1, -1) selects the whole text, while an empty range such as (0, 0)
    // leaves nothing selected.
    case ID_COPY_SELECT_ALL: edit->SetSelection(-1, -1); break;
    case ID_COPY_CLEAR_SELECTION: edit->SetSelection(0, 0); break;
    default: break;
  }
}

// The popup call returns only after the user has chosen, so the menu can be owned by this function
// and the command run directly afterwards. A dismissed menu gives wxID_NONE and runs nothing.
void ShowCopyContextMenu(wxTextCtrl* edit, const wxPoint& point) {
  if (!edit) return;
  std::unique_ptr<wxMenu> menu = MakeCopyMenu(edit);
  const int item = edit->GetPopupMenuSelectionFromUser(*menu, point);
  // The menu items carry ids 0x100 below the command ids, so the offset is added back before the
  // command is looked up.
  if (item != wxID_NONE) RunCopyCommand(edit, item + 0x100);
}

// ---- tab 2: notifications ---------------------------------------------------------------

CNotificationsPage::CNotificationsPage(CDetailsPropertySheet& sheet) : CSheetPage(sheet) {}

void CNotificationsPage::BuildControls() {
  wxPanel* p = m_panel;
  auto* root = new wxBoxSizer(wxVERTICAL);
  m_list = new wxListCtrl(p, IDC_NOTIFICATION_LIST, wxDefaultPosition, wxSize(-1, 150),
                          wxLC_REPORT | wxLC_SINGLE_SEL | wxLC_NO_SORT_HEADER | wxBORDER_SUNKEN);
  m_text = new wxTextCtrl(p, IDC_NOTIFICATION_TEXT, "", wxDefaultPosition, wxSize(-1, 140),
                          wxTE_MULTILINE | wxTE_READONLY | wxTE_RICH2 | wxTE_WORDWRAP);
  root->Add(m_list, 1, wxEXPAND | wxALL, 6);
  root->Add(m_text, 1, wxEXPAND | wxLEFT | wxRIGHT, 6);
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->Add(new wxButton(p, IDC_NOTIFICATION_CLEAN, "Clean"), 0, wxRIGHT, 6);
  buttons->AddStretchSpacer();
  buttons->Add(new wxButton(p, IDC_PAGE_CANCEL, "Close"));
  root->Add(buttons, 0, wxEXPAND | wxALL, 6);
  p->SetSizer(root);

  // Both events lead to the same handler, so leaving a row also posts that row's id to the main
  // window.
  m_list->Bind(wxEVT_LIST_ITEM_SELECTED, &CNotificationsPage::OnItemChanged, this);
  m_list->Bind(wxEVT_LIST_ITEM_DESELECTED, &CNotificationsPage::OnItemChanged, this);
  p->Bind(wxEVT_BUTTON, [this](wxCommandEvent& e) {
    if (e.GetId() == IDC_NOTIFICATION_CLEAN) OnClear();
    else e.Skip();
  });
  // Only a click on the text itself can hit a link, not one in the empty space beside it. Skipping
  // lets the control go on to place the caret.
  m_text->Bind(wxEVT_LEFT_DOWN, [this](wxMouseEvent& e) {
    long position = 0;
    if (m_text->HitTest(e.GetPosition(), &position) == wxTE_HT_ON_TEXT) OnLinkClicked(position);
    e.Skip();
  });
  // Not skipped, so the control's own right-click handling does not run beside this menu.
  m_text->Bind(wxEVT_RIGHT_DOWN, [this](wxMouseEvent& e) { ShowCopyContextMenu(m_text, e.GetPosition()); });
}

void CNotificationsPage::OnInitDialog() {
  // The order matters: NotificationRow's image is an index into this list, 0 for information and 1
  // for warning. AssignImageList hands the list to the control, which deletes it.
  auto* images = new wxImageList(16, 16, true);
  images->Add(wxArtProvider::GetIcon(wxART_INFORMATION, wxART_OTHER, wxSize(16, 16)));
  images->Add(wxArtProvider::GetIcon(wxART_WARNING, wxART_OTHER, wxSize(16, 16)));
  m_list->AssignImageList(images, wxIMAGE_LIST_SMALL);
  m_list->AppendColumn(DetailsString(2347), wxLIST_FORMAT_LEFT);
  m_list->AppendColumn(DetailsString(2348), wxLIST_FORMAT_LEFT);
  FillList();
}

void CNotificationsPage::OnWindowDestroyed() {
  m_list = nullptr;
  m_text = nullptr;
  CSheetPage::OnWindowDestroyed();
}

// Rebuilds the list from the document. The old rows, the text and the link ranges go first, so a
// click cannot match a link of a text that is no longer shown.
void CNotificationsPage::FillList() {
  if (!m_list) return;
  m_list->DeleteAllItems();
  m_text->Clear();
  m_links.clear();
  CStandaloneDoc* doc = m_sheet.Main().Document();
  long inserted = 0;
  if (doc) {
    for (const NotificationRow& row : BuildNotificationRows(doc->m_notifications)) {
      // The image list has two entries, so an index of 2 or more is replaced by -1, no image.
      long item = m_list->InsertItem(inserted, wxString::FromUTF8(row.time.GetString()), row.image < 2 ? row.image : -1);
      m_list->SetItemData(item, static_cast<long>(row.id));
      m_list->SetItem(item, 1, wxString::FromUTF8(row.title.GetString()));
      ++inserted;
    }
  }
  for (int column = 0; column < 2; ++column) {
    // An empty list is sized by its headers alone. Otherwise the larger width wins: with contents
    // of 180 and a header of 60 pixels the second call shrinks the column to 60, and it is set
    // back to 180.
    m_list->SetColumnWidth(column, inserted ? wxLIST_AUTOSIZE : wxLIST_AUTOSIZE_USEHEADER);
    if (inserted) {
      // Wide enough for the header too.
      const int contents = m_list->GetColumnWidth(column);
      m_list->SetColumnWidth(column, wxLIST_AUTOSIZE_USEHEADER);
      if (m_list->GetColumnWidth(column) < contents) m_list->SetColumnWidth(column, contents);
    }
  }
  // Selecting the first shows its text and tells the main window it was read.
  if (inserted) m_list->SetItemState(0, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                                     wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
}

// Finds the notification by the id stored with the row, not by the row's position. The main window
// is told the id even when the document no longer holds that notification; only the text then
// stays as it was.
void CNotificationsPage::OnItemChanged(wxListEvent& event) {
  const long data = static_cast<long>(m_list->GetItemData(event.GetIndex()));
  if (data == -1) return;
  const DWORD id = static_cast<DWORD>(data);
  CSimpleModeFrame& main = m_sheet.Main();
  if (CStandaloneDoc* doc = main.Document()) {
    for (const NotificationInfo& n : doc->m_notifications)
      if (n.id == id) {
        ShowNotificationText(n.text);
        break;
      }
  }
  PostMessage(main.GetSafeHwnd(), WM_NOTIFICATION_EVENT, id, 0);
}

// FormatNotificationText gives the text to show and fills m_links with the link ranges in it. The
// styles are set after SetValue because they apply to the characters already in the control.
void CNotificationsPage::ShowNotificationText(const CString& text) {
  if (!m_text) return;
  const CString shown = FormatNotificationText(text, m_links);
  m_text->SetValue(wxString::FromUTF8(shown.GetString()));
  wxTextAttr link;
  link.SetTextColour(*wxBLUE);
  link.SetFontUnderlined(true);
  for (const NotificationLink& l : m_links) m_text->SetStyle(l.first, l.end, link);
  m_text->SetSelection(0, 0);
}

// A range includes its first position and excludes its end: a link from 10 to 25 answers to 10
// through 24. An address that IsOpenableLink refuses ends the search without starting anything.
void CNotificationsPage::OnLinkClicked(long position) {
  for (const NotificationLink& l : m_links) {
    if (position < l.first || position >= l.end) continue;
    if (!IsOpenableLink(l.address)) return;
    q9proc::StartOptions options;
    options.searchPath = true;
    // The opener may outlive this window, so it is started without the client's other open
    // descriptors and with an empty input.
    options.closeOtherDescriptors = true;
    options.inputFile = "/dev/null";
    q9proc::Process opener;
    // The desktop's handler of the scheme; not waited for.
    if (int error = opener.Start({"xdg-open", l.address.GetString()}, options))
      Q9LOG_WARNF("CNotificationsPage::OnEnLink", "The link could not be opened (error: %1)", error);
    return;
  }
}

// The document's list is emptied before FillList reads it. The id 0 in the message stands for no
// single notification, and the empty text at the end also renews m_links.
void CNotificationsPage::OnClear() {
  CSimpleModeFrame& main = m_sheet.Main();
  if (CStandaloneDoc* doc = main.Document()) doc->m_notifications.clear();
  FillList();
  PostMessage(main.GetSafeHwnd(), WM_NOTIFICATION_EVENT, 0, 0);
  ShowNotificationText("");
}

// ---- tabs 3 to 5: text pages --------------------------------------------------------------

void CDetailsPageBase::BuildControls() {
  // Common layout of the text pages; derived classes supply only BuildPageText. Lines are not
  // wrapped, so wide tables scroll sideways.
  wxPanel* p = m_panel;
  auto* root = new wxBoxSizer(wxVERTICAL);
  m_edit = new wxTextCtrl(p, IDC_TEXT_EDIT, "", wxDefaultPosition, wxDefaultSize,
                          wxTE_MULTILINE | wxTE_READONLY | wxHSCROLL | wxTE_DONTWRAP | wxTE_NOHIDESEL);
  root->Add(m_edit, 1, wxEXPAND | wxALL, 6);
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->Add(new wxButton(p, IDC_TEXT_REFRESH, "Refresh"));
  buttons->AddStretchSpacer();
  buttons->Add(new wxButton(p, IDC_PAGE_CLOSE, "Close"));
  root->Add(buttons, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 6);
  p->SetSizer(root);
  p->Bind(wxEVT_BUTTON, [this](wxCommandEvent& e) {
    if (e.GetId() == IDC_TEXT_REFRESH) OnRefresh();
    else e.Skip();
  });
  m_edit->Bind(wxEVT_RIGHT_DOWN, [this](wxMouseEvent& e) { ShowCopyContextMenu(m_edit, e.GetPosition()); });
  // Arriving focus collapses the selection to the start, so the text does not show up selected.
  // The event is skipped because the control needs it for its own focus handling.
  m_edit->Bind(wxEVT_SET_FOCUS, [this](wxFocusEvent& e) {
    m_edit->SetSelection(0, 0);
    e.Skip();
  });
}

void CDetailsPageBase::OnInitDialog() {
  // The teletype family makes the font fall back to a fixed-pitch one when the mapped face is not
  // installed.
  wxFont font(wxFontInfo(8).Family(wxFONTFAMILY_TELETYPE).FaceName(q9ctl::MapFaceName("Lucida Console")));
  m_edit->SetFont(font);
  GetPageText();
}

void CDetailsPageBase::OnWindowDestroyed() {
  m_edit = nullptr;
  CSheetPage::OnWindowDestroyed();
}

void CDetailsPageBase::OnRefresh() { GetPageText(); }

// Used for the first fill and for Refresh. The control is updated even when building fails, so it
// shows whatever text was produced, possibly none, and not the previous one. The result tells the
// caller whether building succeeded.
bool CDetailsPageBase::GetPageText() {
  if (!m_edit) return false;
  CString text;
  bool ok;
  {
    // The inner block ends the busy cursor as soon as the text is built.
    wxBusyCursor wait;
    ok = BuildPageText(text);
  }
  m_edit->SetValue(wxString::FromUTF8(text.GetString()));
  m_edit->SetInsertionPoint(0);
  return ok;
}

bool CRoutingTablePage::BuildPageText(CString& text) { return BuildRoutingTableText(text); }

bool CIPConfigDetailsPage::BuildPageText(CString& text) { return BuildIPConfigText(text); }

// Without the version strings the page fails and text stays untouched. A missing profile is no
// failure: the server list and the suffixes are then passed as empty.
bool CMiscDetailsPage::BuildPageText(CString& text) {
  CString build, api;
  if (!m_sheet.Main().GetVersions(build, api)) return false;
  CStandaloneProfile* profile = m_sheet.Main().Profile();
  const ULastInfoList servers = profile ? profile->m_serverList : ULastInfoList();
  const std::vector<CString> suffixes = profile ? profile->m_dnsSuffixes : std::vector<CString>();
  text = BuildMiscDetailsText(build, api, servers, suffixes);
  return true;
}

// ---- the sheet -------------------------------------------------------------------------

CDetailsPropertySheet::CDetailsPropertySheet(CSimpleModeFrame& main)
    : m_main(main), m_details(*this), m_statistics(*this), m_notifications(*this), m_routes(*this),
      m_ipconfig(*this), m_misc(*this) {}

CDetailsPropertySheet::~CDetailsPropertySheet() { DestroyWindow(); }

// Maps a tab index to its page. Any index not named here gives the last page, so callers check the
// range first where it matters.
CSheetPage& CDetailsPropertySheet::Page(int tab) {
  switch (tab) {
    case TAB_DETAILS: return m_details;
    case TAB_STATISTICS: return m_statistics;
    case TAB_NOTIFICATIONS: return m_notifications;
    case TAB_ROUTES: return m_routes;
    case TAB_IPCONFIG: return m_ipconfig;
    default: return m_misc;
  }
}

CDetailsPageBase& CDetailsPropertySheet::TextPage(int tab) {
  return tab == TAB_ROUTES ? static_cast<CDetailsPageBase&>(m_routes)
         : tab == TAB_IPCONFIG ? static_cast<CDetailsPageBase&>(m_ipconfig)
                               : static_cast<CDetailsPageBase&>(m_misc);
}

// Gives -1 while the sheet is not open.
int CDetailsPropertySheet::SelectedTab() const { return m_notebook ? m_notebook->GetSelection() : -1; }

// Creates a tab's controls the first time it is shown. Calls for a tab already created, out of
// range or without a notebook do nothing, so it may be called more than once for one selection.
void CDetailsPropertySheet::OnPageShown(int tab) {
  if (!m_notebook || tab < 0 || tab >= TAB_COUNT) return;
  CSheetPage& page = Page(tab);
  if (!page.Created()) page.Create(static_cast<wxPanel*>(m_notebook->GetPage(static_cast<size_t>(tab))));
}

// Builds the frame on the first call and reuses it until DestroyWindow. A tab outside the range,
// such as -1, just brings the sheet to the front with its present tab.
bool CDetailsPropertySheet::Show(int tab) {
  if (!m_frame) {
    m_frame = new wxFrame(nullptr, wxID_ANY, DetailsString(1169), wxDefaultPosition, wxSize(860, 540));
    if (!m_frame) {
      Q9LOG_ERROR("CSimpleModeDlg::OnBnClickedDetails", "m_pDetailsPropSheet->Create() failed");
      return false;
    }
    const wxIcon icon = m_main.GetIcon();
    if (icon.IsOk()) m_frame->SetIcon(icon);
    m_notebook = new wxNotebook(m_frame, wxID_ANY);
    // The tabs get empty panels at first. The page-changed handler is bound only afterwards, so
    // adding them creates no controls; the details tab is created by the explicit call below.
    for (int i = 0; i < TAB_COUNT; ++i) m_notebook->AddPage(new wxPanel(m_notebook, wxID_ANY), Page(i).Caption(), i == 0);
    m_notebook->Bind(wxEVT_NOTEBOOK_PAGE_CHANGED, [this](wxBookCtrlEvent& e) {
      OnPageShown(e.GetSelection());
      e.Skip();
    });
    m_frame->Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { DestroyWindow(); });
    m_frame->Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& e) {
      if (e.GetKeyCode() == WXK_ESCAPE) DestroyWindow();
      else e.Skip();
    });
    OnPageShown(TAB_DETAILS);
    m_frame->Centre(wxBOTH);
  }
  if (tab >= 0 && tab < TAB_COUNT) {
    m_notebook->SetSelection(static_cast<size_t>(tab));
    // Selecting the tab that is already current sends no change event, so the page is created here
    // as well.
    OnPageShown(tab);
  }
  m_frame->Show();
  m_frame->Raise();
  return true;
}

void CDetailsPropertySheet::DestroyWindow() {
  if (!m_frame) return;
  // Only pages whose tab was shown have timers or controls to let go. They are told while the
  // frame still exists.
  for (int i = 0; i < TAB_COUNT; ++i)
    if (Page(i).Created()) Page(i).OnWindowDestroyed();
  // The members are cleared before Destroy, so a second call, from Close, Escape or the
  // destructor, returns at the top and the next Show starts with a new frame.
  wxFrame* frame = m_frame;
  m_frame = nullptr;
  m_notebook = nullptr;
  frame->Destroy();
}
