#include "ACEditWnd.h"

#include <wx/combobox.h>
#include <wx/listbox.h>
#include <wx/popupwin.h>
#include <wx/sizer.h>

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

}  // namespace

CACEditWnd::CACEditWnd(wxComboBox* box) : m_box(box) {
  m_popup = new wxPopupWindow(box->GetParent(), wxBORDER_SIMPLE);
  m_list = new wxListBox(m_popup, 1000, wxDefaultPosition, wxDefaultSize, 0, nullptr, wxLB_SINGLE | wxLB_NEEDED_SB);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(m_list, 1, wxEXPAND);
  m_popup->SetSizer(sizer);
  m_box->Bind(wxEVT_TEXT, &CACEditWnd::OnTextEvent, this);
  m_box->Bind(wxEVT_KILL_FOCUS, &CACEditWnd::OnKillFocus, this);
  m_box->Bind(wxEVT_COMBOBOX_DROPDOWN, &CACEditWnd::OnDropDown, this);
  m_list->Bind(wxEVT_LISTBOX, [this](wxCommandEvent&) {
    // Only the user's choice: filling the list may announce a selection too.
    if (m_filling || !ListVisible()) return;
    m_edit.m_list.Select(m_list->GetSelection());
    CString entry;
    if (m_edit.HandleKey(ACKey::Down, true, true, &entry)) Take(entry);
    HideList();
  });
}

CACEditWnd::~CACEditWnd() {
  // The box may outlive this object (its last focus change comes as its window goes).
  m_box->Unbind(wxEVT_TEXT, &CACEditWnd::OnTextEvent, this);
  m_box->Unbind(wxEVT_KILL_FOCUS, &CACEditWnd::OnKillFocus, this);
  m_box->Unbind(wxEVT_COMBOBOX_DROPDOWN, &CACEditWnd::OnDropDown, this);
  if (m_popup) m_popup->Destroy();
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

bool CACEditWnd::ListVisible() const { return m_popup && m_popup->IsShown(); }

void CACEditWnd::OnText() {
  if (m_edit.Busy()) return;
  if (m_edit.OnChange(CString(m_box->GetValue().ToStdString(wxConvUTF8)))) ShowList();
  else HideList();
}

void CACEditWnd::ShowList() {
  m_filling = true;
  m_list->Clear();
  for (const CString& match : m_edit.m_list.Matches()) m_list->Append(Wide(match));
  const int row = std::max(m_list->GetCharHeight() + 4, 16);
  const int height = m_edit.m_list.HeightFor(row, 2);
  const wxRect box = m_box->GetScreenRect();
  m_popup->SetSize(box.x, box.GetBottom() + 1, box.width, height);
  m_list->SetSize(m_popup->GetClientSize());
  m_edit.m_list.UpdateScrollInfo(height - 4, row);
  if (m_edit.m_list.Selected() >= 0) m_list->SetSelection(m_edit.m_list.Selected());
  m_popup->Show();
  m_filling = false;
}

void CACEditWnd::HideList() {
  if (m_popup && m_popup->IsShown()) m_popup->Hide();
  m_edit.m_list.OnHidden();
}

void CACEditWnd::Take(const CString& entry) {
  // Written with the busy mark: the change it makes starts no search.
  m_box->SetValue(Wide(entry));
  m_box->SetInsertionPointEnd();
  m_edit.SetBusy(false);
  m_filling = true;
  if (m_edit.m_list.Selected() >= 0 && m_edit.m_list.Selected() < static_cast<int>(m_list->GetCount()))
    m_list->SetSelection(m_edit.m_list.Selected());
  m_filling = false;
}

bool CACEditWnd::OnKey(int keyCode) {
  const ACKey key = KeyOf(keyCode);
  CString entry;
  if (!ListVisible() || !m_edit.HandleKey(key, true, false, &entry)) return false;
  if (key == ACKey::Enter || key == ACKey::Escape) HideList();
  else Take(entry);
  return true;
}
