#include "CheckComboBox.h"

#include <gtk/gtk.h>
#include <wx/checklst.h>

// The open list: a check-list box in the combo's popup. A click on an item's
// check box toggles it and leaves the list open; a click on its text selects
// it and closes the list. A selection alone (the one the list makes when it
// takes the focus as it opens, or the arrow keys) closes nothing: closing from
// inside the popup's own show leaves the popup's pushed handlers and its
// grab behind, and the list would never be seen open.
class CheckListPopup : public wxCheckListBox, public wxComboPopup {
 public:
  explicit CheckListPopup(CCheckComboBox* owner) : m_owner(owner) {}
  bool Create(wxWindow* parent) override {
    if (!wxCheckListBox::Create(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, nullptr, wxLB_SINGLE))
      return false;
    m_created = true;
    Bind(wxEVT_CHECKLISTBOX, [this](wxCommandEvent& e) { m_owner->ToggleFromList(e.GetInt()); });
    Bind(wxEVT_LEFT_DOWN, [this](wxMouseEvent& e) {
      bool onText = false;
      int item = ItemAt(e.GetPosition(), &onText);
      m_pressedText = onText ? item : -1;
      e.Skip();
    });
    Bind(wxEVT_LEFT_UP, [this](wxMouseEvent& e) {
      bool onText = false;
      int item = ItemAt(e.GetPosition(), &onText);
      if (onText && item >= 0 && item == m_pressedText)
        CallAfter([this] {
          if (m_owner->IsPopupShown()) Dismiss();
        });
      m_pressedText = -1;
      e.Skip();
    });
    return true;
  }
  wxWindow* GetControl() override { return this; }
  wxString GetStringValue() const override { return m_owner->GetValue(); }
  void SetStringValue(const wxString&) override {}
  void OnDismiss() override { m_owner->ListClosed(); }
  wxSize GetAdjustedSize(int minWidth, int prefHeight, int maxHeight) override {
    int rows = std::max(1, static_cast<int>(GetCount()));
    int h = std::min(maxHeight, std::min(prefHeight > 0 ? prefHeight : 400, rows * (GetCharHeight() + 10) + 8));
    return wxSize(minWidth, h);
  }
  bool m_created = false;

 private:
  // The item under a point of the list (-1: none); *onText tells whether the
  // point is beside the item's check box rather than on it.
  int ItemAt(const wxPoint& at, bool* onText) const {
    *onText = false;
    gint x = 0, y = 0;
    gtk_tree_view_convert_widget_to_bin_window_coords(m_treeview, at.x, at.y, &x, &y);
    GtkTreePath* path = nullptr;
    GtkTreeViewColumn* column = nullptr;
    if (!gtk_tree_view_get_path_at_pos(m_treeview, x, y, &path, &column, nullptr, nullptr)) return -1;
    int item = gtk_tree_path_get_indices(path)[0];
    gtk_tree_path_free(path);
    *onText = column != gtk_tree_view_get_column(m_treeview, 0);  // the check boxes' column comes first
    return item;
  }

  CCheckComboBox* m_owner;
  int m_pressedText = -1;  // the item whose text the button went down on
};

CCheckComboBox::CCheckComboBox(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size)
    : wxComboCtrl(parent, id, wxString(), pos, size, wxCB_READONLY) {
  m_popup = new CheckListPopup(this);  // owned by the combo from here on
  SetPopupControl(m_popup);
  // Without a text field of its own the box takes the keyboard itself: Tab
  // reaches it, and Alt+Down and F4 open its list.
  SetCanFocus(true);
  // The list is filled from the items whenever it opens.
  Bind(wxEVT_COMBOBOX_DROPDOWN, [this](wxCommandEvent& e) {
    SyncList();
    e.Skip();
  });
}

CCheckComboBox::~CCheckComboBox() {
  // A list still open is closed while this box is whole: the base class
  // would close it later, and the list's close would reach a box half gone.
  onToggle = nullptr;
  onCloseUp = nullptr;
  if (IsPopupShown()) HidePopup();
}

int CCheckComboBox::AddString(const std::string& text, long data) {
  m_items.push_back({text, data, false});
  SyncList();
  UpdateFace();
  return GetCount() - 1;
}

void CCheckComboBox::ResetContent() {
  m_items.clear();
  SyncList();
  UpdateFace();
}

std::string CCheckComboBox::GetText(int index) const {
  return index >= 0 && index < GetCount() ? m_items[static_cast<std::size_t>(index)].text : std::string();
}

long CCheckComboBox::GetItemData(int index) const {
  return index >= 0 && index < GetCount() ? m_items[static_cast<std::size_t>(index)].data : 0;
}

bool CCheckComboBox::GetCheck(int index) const {
  return index >= 0 && index < GetCount() && m_items[static_cast<std::size_t>(index)].checked;
}

void CCheckComboBox::SetCheck(int index, bool checked, bool notify) {
  if (index < 0 || index >= GetCount()) return;
  m_items[static_cast<std::size_t>(index)].checked = checked;
  if (m_popup && m_popup->m_created && static_cast<int>(m_popup->GetCount()) == GetCount()) m_popup->Check(static_cast<unsigned>(index), checked);
  UpdateFace();
  if (notify && onToggle) onToggle();
}

std::string CCheckComboBox::CheckedText() const {
  std::string out;
  for (const Item& i : m_items) {
    if (!i.checked) continue;
    if (!out.empty()) out += ", ";
    out += i.text;
  }
  return out;
}

void CCheckComboBox::ToggleFromList(int index) {
  if (index < 0 || index >= GetCount()) return;
  SetCheck(index, m_popup->IsChecked(static_cast<unsigned>(index)), true);
}

void CCheckComboBox::ListClosed() {
  if (onCloseUp) CallAfter([this] { onCloseUp(); });
}

void CCheckComboBox::UpdateFace() { SetText(wxString::FromUTF8(CheckedText().c_str())); }

void CCheckComboBox::SyncList() {
  if (!m_popup || !m_popup->m_created) return;
  m_popup->Clear();
  for (const Item& i : m_items) {
    unsigned n = static_cast<unsigned>(m_popup->Append(wxString::FromUTF8(i.text.c_str())));
    m_popup->Check(n, i.checked);
  }
}
