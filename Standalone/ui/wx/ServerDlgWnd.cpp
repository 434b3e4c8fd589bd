#include "ServerDlgWnd.h"

#include "ACEditWnd.h"
#include "ButtonVE2.h"
#include "ControlEvents.h"

#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/dcmemory.h>
#include <wx/evtloop.h>
#include <wx/gauge.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/weakref.h>

namespace {

constexpr UINT kPumpPeriod = 50;
constexpr int kMaxServerText = 255;

wxString Wide(const char* text) { return wxString::FromUTF8(text ? text : ""); }
CString Narrow(const wxString& text) { return CString(text.ToStdString(wxConvUTF8)); }

// Bitmap 161, the remove button's picture: a red cross on white, the button's
// transparent colour.
wxBitmap RemoveBitmap() {
  constexpr int kSize = 16;
  wxBitmap b(kSize, kSize, 24);
  wxMemoryDC dc(b);
  dc.SetBackground(*wxWHITE_BRUSH);
  dc.Clear();
  dc.SetPen(wxPen(wxColour(200, 36, 36), 1));
  // Two pixels thick, drawn without smoothing so no pale edge stays beside the mask.
  for (int d = 0; d < 2; ++d) {
    dc.DrawLine(3 + d, 3, kSize - 3 + d, kSize - 3);
    dc.DrawLine(kSize - 4 + d, 3, 2 + d, kSize - 3);
  }
  dc.SelectObject(wxNullBitmap);
  return b;
}

}  // namespace

CServerDlgWnd::CServerDlgWnd(wxWindow* parent, IServerDlgHost& host, bool readOnly, const wxString& title,
                             std::function<bool(const char*)> yesNo)
    : wxDialog(parent, IDD_SERVER_DLG, title), m_yesNo(std::move(yesNo)) {
  SetBackgroundColour(*wxWHITE);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  auto* label = new wxStaticText(this, IDC_SERVER_LABEL, ServerDlgString(IDS_SELECT_SERVER));
  sizer->Add(label, 0, wxLEFT | wxRIGHT | wxTOP, 10);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  m_box = new wxComboBox(this, IDC_SERVER_BOX, wxEmptyString, wxDefaultPosition, wxSize(260, -1));
  m_box->SetMaxLength(kMaxServerText);
  m_autoComplete = std::make_unique<CACEditWnd>(m_box);
  // The remove button: the suite's image button with bitmap 161, level with the top of the box.
  q9ctl::RegisterControlClasses();
  const int side = m_box->GetBestSize().y;
  auto* remove = new CButtonVE2_Image(this, IDC_REMOVE_SERVER, wxEmptyString, wxDefaultPosition, wxSize(side, side));
  remove->m_bmpNormal = RemoveBitmap();
  remove->m_nImageAlignment = 3072;
  row->Add(m_box, 1, wxALIGN_TOP);
  row->Add(remove, 0, wxLEFT | wxALIGN_TOP, 4);
  sizer->Add(row, 0, wxEXPAND | wxALL, 10);
  m_progress = new wxGauge(this, IDC_CONTACT_PROGRESS, 100);
  sizer->Add(m_progress, 0, wxEXPAND | wxLEFT | wxRIGHT, 10);
  auto* message = new wxStaticText(this, IDC_SERVER_MESSAGE, ServerDlgString(IDS_CANNOT_REACH));
  sizer->Add(message, 0, wxALL, 10);
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  auto* next = new wxButton(this, IDC_SERVER_NEXT, ServerDlgString(IDS_NEXT_BUTTON));
  auto* cancel = new wxButton(this, wxID_CANCEL, "Cancel");
  buttons->AddStretchSpacer();
  buttons->Add(next, 0, wxRIGHT, 6);
  buttons->Add(cancel);
  sizer->Add(buttons, 0, wxEXPAND | wxALL, 10);
  SetSizerAndFit(sizer);
  next->SetDefault();
  m_controls = {{IDC_SERVER_LABEL, label}, {IDC_SERVER_BOX, m_box},       {IDC_REMOVE_SERVER, remove},
                {IDC_CONTACT_PROGRESS, m_progress}, {IDC_SERVER_MESSAGE, message}, {IDC_SERVER_NEXT, next},
                {IDC_SERVER_CANCEL, cancel}};

  m_logic = std::make_unique<CServerDlg>(*this, host, readOnly);
  next->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { m_logic->OnCommand(IDC_SERVER_NEXT); });
  Bind(Q9EVT_COMMAND, [this](wxCommandEvent& e) {
    if (e.GetId() == IDC_REMOVE_SERVER && e.GetInt() == q9ctl::BN_CLICKED) m_logic->OnCommand(IDC_REMOVE_SERVER);
    else e.Skip();
  });
  cancel->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { m_logic->OnCancel(); });
  Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { m_logic->OnCancel(); });
  Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& e) {
    // The open autocomplete list takes its keys first: Enter and Esc close it
    // and press nothing of the dialog.
    if (m_autoComplete->OnKey(e.GetKeyCode())) return;
    if (e.GetKeyCode() == WXK_ESCAPE) m_logic->OnCancel();
    else e.Skip();
  });
  m_box->Bind(wxEVT_COMBOBOX, [this](wxCommandEvent&) { m_logic->OnSelChange(); });
  m_box->Bind(wxEVT_TEXT, [this](wxCommandEvent& e) {
    e.Skip();  // the autocomplete list follows the text too
    m_logic->OnEditUpdate();
  });
  // The window system's input while a contact waits (the download runs the
  // message layer's queue only).
  m_hPump = CreateMessageWindow(&CServerDlgWnd::PumpProc, this);
}

CServerDlgWnd::~CServerDlgWnd() {
  m_autoComplete.reset();
  if (m_hPump) DestroyWindow(m_hPump);
}

LRESULT CServerDlgWnd::PumpProc(HWND hwnd, UINT message, WPARAM, LPARAM) {
  if (message == WM_TIMER)
    if (auto* self = static_cast<CServerDlgWnd*>(GetWindowUserData(hwnd))) self->PumpInput();
  return 0;
}

int CServerDlgWnd::RunModal() {
  m_result = IDCANCEL_RESULT;
  m_logic->OnInitDialog();
  Fit();
  CentreOnParent();
  SetTimer(m_hPump, 1, kPumpPeriod, nullptr);
  // The program may end while the picker waits: the main window ends this
  // loop first (EndForExit) and goes once it has returned. Should the picker
  // still go with it, nothing was accepted.
  wxWeakRef<CServerDlgWnd> self(this);
  m_bInModal = true;
  ShowModal();
  if (!self) return IDCANCEL_RESULT;
  m_bInModal = false;
  KillTimer(m_hPump, 1);
  return m_result;
}

wxWindow* CServerDlgWnd::Control(int id) const {
  auto it = m_controls.find(id);
  return it == m_controls.end() ? nullptr : it->second;
}

void CServerDlgWnd::SetControlText(int id, const char* text) {
  if (wxWindow* w = Control(id)) w->SetLabel(Wide(text));
  Layout();
  Fit();
}

void CServerDlgWnd::ShowControl(int id, bool show) {
  if (wxWindow* w = Control(id)) w->Show(show);
  Layout();
}

void CServerDlgWnd::EnableControl(int id, bool enable) {
  if (wxWindow* w = Control(id)) w->Enable(enable);
}

void CServerDlgWnd::SetReadOnly(bool readOnly) { m_box->SetEditable(!readOnly); }

void CServerDlgWnd::SetItems(const std::vector<CString>& items) {
  m_box->Clear();
  for (const CString& item : items) m_box->Append(Wide(item));
  m_autoComplete->SetCandidates(items);
}

std::vector<CString> CServerDlgWnd::GetItems() {
  std::vector<CString> items;
  for (unsigned i = 0; i < m_box->GetCount(); ++i) items.push_back(Narrow(m_box->GetString(i)));
  return items;
}

void CServerDlgWnd::DeleteItem(int index) { m_box->Delete(static_cast<unsigned>(index)); }

int CServerDlgWnd::GetSelection() { return m_box->GetSelection(); }

void CServerDlgWnd::SetSelection(int index) { m_box->SetSelection(index); }

CString CServerDlgWnd::GetServerText() { return Narrow(m_box->GetValue()); }

void CServerDlgWnd::SetServerText(const char* text) { m_box->ChangeValue(Wide(text)); }

void CServerDlgWnd::SetProgress(int position) { m_progress->SetValue(position); }

bool CServerDlgWnd::AskYesNo(const char* text) {
  if (m_yesNo) return m_yesNo(text);
  return wxMessageBox(Wide(text), GetTitle(), wxYES_NO | wxICON_QUESTION, this) == wxYES;
}

void CServerDlgWnd::EndForExit() {
  m_result = IDCANCEL_RESULT;
  if (IsModal()) EndModal(wxID_CANCEL);
}

void CServerDlgWnd::EndDialog(int result) {
  m_result = result;
  if (IsModal()) EndModal(result == IDOK_RESULT ? wxID_OK : wxID_CANCEL);
  else Hide();
}

void CServerDlgWnd::PumpInput() {
  // Outside a contact's wait the dialog's own loop runs the window system; a
  // yield from inside it on every tick only competes with its drawing.
  if (m_bPumping || !m_logic->WaitRunning()) return;
  m_bPumping = true;
  if (wxEventLoopBase* loop = wxEventLoopBase::GetActive()) loop->YieldFor(wxEVT_CATEGORY_UI | wxEVT_CATEGORY_USER_INPUT);
  m_bPumping = false;
}
