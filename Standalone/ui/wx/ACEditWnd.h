// The autocomplete list under a combo box: our own pop-up (wx's autocompletion
// behaves otherwise) that shows the matches of CACEdit while the user types,
// at most eight rows high with a scroll bar beyond that, under the box and as
// wide as it. The arrow and page keys copy the chosen entry into the box, a
// click takes one; Enter and Esc close the list and go no further.
#pragma once

#include <wx/event.h>

#include "ACEdit.h"

class wxComboBox;
class wxListBox;
class wxPopupWindow;

class CACEditWnd : public wxEvtHandler {
 public:
  explicit CACEditWnd(wxComboBox* box);
  ~CACEditWnd() override;

  CACEdit& Logic() { return m_edit; }
  // The candidates (also the box's own items).
  void SetCandidates(const std::vector<CString>& items);
  bool ListVisible() const;
  wxListBox* List() const { return m_list; }
  // A key of the box while the list shows: true when it was taken.
  bool OnKey(int keyCode);
  void HideList();

 private:
  void OnTextEvent(wxCommandEvent& e);
  void OnKillFocus(wxFocusEvent& e);
  void OnDropDown(wxCommandEvent& e);
  void OnText();
  void ShowList();
  void Take(const CString& entry);

  CACEdit m_edit;
  wxComboBox* m_box;
  wxPopupWindow* m_popup = nullptr;
  wxListBox* m_list = nullptr;
  bool m_filling = false;
};
