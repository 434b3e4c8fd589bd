// Autocompletion for a combo box: while the user types, the drawn list
// (CACListWnd) under the box shows the candidates that begin with the text.
// The arrow and page keys copy the chosen entry into the box, a click takes
// one; Enter and Esc close the list and go no further. The box's parent hears
// of a taken entry and of the user's changes (Q9EVT_ACEDIT_NOTIFY).
#pragma once

#include <wx/event.h>
#include <wx/weakref.h>

#include "ACEdit.h"
#include "ACListWnd.h"

class wxComboBox;

// To the box's parent: GetInt() is ACEDIT_NOTIFY_ENTRY after an entry was
// taken, ACEDIT_NOTIFY_CHANGE after the text changed; the box's identifier.
wxDECLARE_EVENT(Q9EVT_ACEDIT_NOTIFY, wxCommandEvent);

class CACEditWnd : public wxEvtHandler {
 public:
  explicit CACEditWnd(wxComboBox* box);
  ~CACEditWnd() override;

  CACEdit& Logic() { return m_edit; }
  // The candidates (also the box's own items).
  void SetCandidates(const std::vector<CString>& items);
  bool ListVisible() const;
  CACListWnd* List() const { return m_list.get(); }
  // A key of the box while the list shows: true when it was taken.
  bool OnKey(int keyCode);
  void HideList();

 private:
  void OnTextEvent(wxCommandEvent& e);
  void OnKillFocus(wxFocusEvent& e);
  void OnDropDown(wxCommandEvent& e);
  void OnText();
  void OnListEntry();
  void Take(const CString& entry);
  void Notify(int what);

  CACEdit m_edit;
  wxComboBox* m_box;
  wxWeakRef<CACListWnd> m_list;
};
