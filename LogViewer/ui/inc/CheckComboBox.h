// A drop-down list whose items carry check boxes. The closed box shows the
// checked items' texts joined by ", ". Toggling an item (a click on its check
// box, or the space key) leaves the list open and tells the owner at once; a
// click on an item's text selects it and closes the list.
#pragma once

#include <wx/combo.h>

#include <functional>
#include <string>
#include <vector>

class CCheckComboBox : public wxComboCtrl {
 public:
  CCheckComboBox(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size);
  ~CCheckComboBox() override;

  // Items; an added item starts unchecked.
  int AddString(const std::string& text, long data = 0);
  void ResetContent();
  int GetCount() const { return static_cast<int>(m_items.size()); }
  std::string GetText(int index) const;
  long GetItemData(int index) const;
  bool GetCheck(int index) const;
  // Sets a check; 'notify' tells the owner as a user's toggle does.
  void SetCheck(int index, bool checked, bool notify = false);
  // The checked items' texts joined by ", ".
  std::string CheckedText() const;
  bool IsDroppedDown() const { return IsPopupShown(); }

  // Called after the user toggled an item (the owner's check-change handler).
  std::function<void()> onToggle;
  // Called when the open list closes up.
  std::function<void()> onCloseUp;

  // For the popup.
  void ToggleFromList(int index);
  void ListClosed();

 private:
  struct Item {
    std::string text;
    long data;
    bool checked;
  };
  void UpdateFace();
  void SyncList();

  std::vector<Item> m_items;
  class CheckListPopup* m_popup = nullptr;
};
