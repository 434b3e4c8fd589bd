#include "ACEditWnd.h"

#include <wx/combobox.h>

wxDEFINE_EVENT(Q9EVT_ACEDIT_NOTIFY, wxCommandEvent);

namespace {

wxString Wide(const CString& text) { return wxString::FromUTF8(text.GetString()); }

ACKey KeyOf(int code) {
  switch (code) {
    case WXK_RETURN: case WXK_NUMPAD_ENTER: return ACKey::Enter;
    case WXK_ESCAPE: return ACKey::Escape;
    case WXK_PAGEUP: return ACKey::PageUp;
    case WXK_PAGEDOWN: return ACKey::PageDown;
    case WXK_END: return ACKey::End;
    case WXK_HOME: return ACKey::Home;
    case WXK_UP: return ACKey::Up;
    case WXK_DOWN: return ACKey::Down;
    default: return ACKey::None;
  }
}

// Lists longer than this jump to the selected row at once.
constexpr std::size_t kMaxAnimated = 50;

}  // namespace

CACEditWnd::CACEditWnd(wxComboBox* box) : m_box(box) {
  m_list = new CACListWnd(box->GetParent(), m_edit.m_list);
  m_list->Init(box, [this] { OnListEntry(); });
  m_box->Bind(wxEVT_TEXT, &CACEditWnd::OnTextEvent, this);
  m_box->Bind(wxEVT_KILL_FOCUS, &CACEditWnd::OnKillFocus, this);
  m_box->Bind(wxEVT_COMBOBOX_DROPDOWN, &CACEditWnd::OnDropDown, this);
}

CACEditWnd::~CACEditWnd() {
  // The box may outlive this object (its last focus change comes as its window goes).
  m_box->Unbind(wxEVT_TEXT, &CACEditWnd::OnTextEvent, this);
  m_box->Unbind(wxEVT_KILL_FOCUS, &CACEditWnd::OnKillFocus, this);
  m_box->Unbind(wxEVT_COMBOBOX_DROPDOWN, &CACEditWnd::OnDropDown, this);
  if (m_list) {
    // Hidden first: nothing of it runs on once the matches it draws are gone.
    m_list->Hide();
    m_list->Destroy();
  }
}

void CACEditWnd::OnTextEvent(wxCommandEvent& e) {
  e.Skip();
  OnText();
}

void CACEditWnd::OnKillFocus(wxFocusEvent& e) {
  e.Skip();
  HideList();
}

void CACEditWnd::OnDropDown(wxCommandEvent& e) {
  // The box's own drop-down list takes over.
  e.Skip();
  HideList();
}

void CACEditWnd::SetCandidates(const std::vector<CString>& items) { m_edit.m_list.m_searchList = items; }

bool CACEditWnd::ListVisible() const { return m_list && m_list->IsShown(); }

void CACEditWnd::OnText() {
  // An entry being written into the box starts no search.
  if (!m_edit.Busy() && m_list) m_list->FindString(-1, CString(m_box->GetValue().ToStdString(wxConvUTF8)));
  Notify(ACEDIT_NOTIFY_CHANGE);
}

void CACEditWnd::HideList() {
  if (m_list) m_list->Hide();
  m_edit.m_list.OnHidden();
}

void CACEditWnd::OnListEntry() {
  CString entry;
  if (m_edit.HandleKey(ACKey::Down, true, true, &entry)) Take(entry);
}

void CACEditWnd::Take(const CString& entry) {
  // Written with the busy mark: the change it makes starts no search.
  if (m_list) m_list->EnsureVisible(m_edit.m_list.Selected(), false);
  m_box->SetValue(Wide(entry));
  m_box->SetInsertionPointEnd();
  m_edit.SetBusy(false);
  if (m_list) m_list->Refresh();
  Notify(ACEDIT_NOTIFY_ENTRY);
}

void CACEditWnd::Notify(int what) {
  wxWindow* parent = m_box->GetParent();
  if (!parent) return;
  wxCommandEvent notice(Q9EVT_ACEDIT_NOTIFY, m_box->GetId());
  notice.SetInt(what);
  notice.SetEventObject(m_box);
  parent->GetEventHandler()->ProcessEvent(notice);
}

bool CACEditWnd::OnKey(int keyCode) {
  const ACKey key = KeyOf(keyCode);
  CString entry;
  if (!ListVisible() || !m_edit.HandleKey(key, true, false, &entry)) return false;
  if (key == ACKey::Enter || key == ACKey::Escape) {
    HideList();
    return true;
  }
  // The selection moved the top row; long lists jump there.
  m_list->FollowTop(m_edit.m_list.Matches().size() <= kMaxAnimated);
  Take(entry);
  return true;
}
