// The autocomplete list's decisions, apart from its window: which candidates
// match what was typed (letter case aside, sorted the same way), the selection
// that the arrow and page keys move (wrapping at the ends), the rows that show
// and the scroll bar, and what the edit control does with a key. The window
// draws what these decide. User-interface thread only.
#pragma once

#include <vector>

#include "m_strings.h"

// Notification of the list to its owner and of the owner to its parent.
constexpr unsigned WM_ACEDIT_NOTIFY = 0x0400 + 1200;
constexpr int ACEDIT_NOTIFY_ENTRY = 256;
constexpr int ACEDIT_NOTIFY_CHANGE = 1024;

// The keys the list takes.
enum class ACKey { None, Enter, Escape, PageUp, PageDown, End, Home, Up, Down };

// The list's data and decisions; CACListWnd (wx) draws them.
class CACList {
 public:
  // The candidates, as the owner fills them.
  std::vector<CString> m_searchList;

  // Computes the matches of the typed text among the candidates after index
  // start; false (the list hides) without a match or typed text.
  bool FindString(int start, const CString& typed);
  // Moves the selection by the key; the newly selected entry's text.
  CString SelectItem(ACKey key);
  // The selected entry (the first match when none or an out-of-range one is selected).
  CString GetString() const;
  // Scrolls so that the row shows; true when it scrolled.
  bool EnsureVisible(int index);
  // Rows per page and the scroll bar from the list's height and row height.
  void UpdateScrollInfo(int windowHeight, int rowHeight);
  // The list's height for its rows (up to 8 rows without a saved size).
  int HeightFor(int rowHeight, int borderHeight) const;
  // Hidden: no selection, top row 0.
  void OnHidden();
  // The scroll bar moved the top row: by lines or pages, or to the thumb's
  // position; kept between 0 and the last page's top. True when it changed.
  enum class Scroll { LineUp, LineDown, PageUp, PageDown, Thumb };
  bool ScrollBy(Scroll how, int thumb = 0);
  // The least height the grip may give: the height of all rows when they fit
  // on one page and that is less than floor, else floor.
  int MinHeight(int rowHeight, int borderHeight, int floor) const;

  const std::vector<CString>& Matches() const { return m_matches; }
  int Selected() const { return m_selected; }
  void Select(int index) { m_selected = index; }
  int TopIndex() const { return m_top; }
  int RowsPerPage() const { return m_rowsPerPage; }
  bool ScrollBarShown() const { return m_scrollBar; }

 private:
  std::vector<CString> m_matches;
  int m_selected = -1;
  int m_top = 0;
  int m_rowsPerPage = 8;
  bool m_scrollBar = false;
};

// The edit control's side: its text, and the busy mark while it writes an
// entry into itself (the change that follows starts no search).
class CACEdit {
 public:
  CACList m_list;

  // A change of the control's text: true when the list shows matches.
  bool OnChange(const CString& text);
  // A key while the list is (or is not) shown; true when handled. An entry
  // taken from the list comes back in entry.
  bool HandleKey(ACKey key, bool listVisible, bool fromList, CString* entry);
  bool Busy() const { return m_busy; }
  void SetBusy(bool busy) { m_busy = busy; }

 private:
  bool m_busy = false;
};
