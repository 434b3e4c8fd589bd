/*
 * Autocompletion for an edit box, without any drawing: typed text is filtered into a sorted match
 * list, and keys move a selection through it. CACEdit passes text changes to CACList::FindString
 * and navigation keys to SelectItem, then hands the resulting entry to its caller. Selection,
 * first visible row and page size are shared by these steps, so UpdateScrollInfo has to learn the
 * window height before paging can follow what is on screen.
 */
#include "ACEdit.h"

#include <algorithm>

namespace {

constexpr int kMaxRows = 8;

CString Upper(const CString& text) {
  CString copy = text;
  copy.MakeUpper();
  return copy;
}

}  // namespace

// The search begins at the entry after start, so -1 covers the whole list. False means there is
// nothing to show, and selection and scroll position are then reset.
bool CACList::FindString(int start, const CString& typed) {
  if (static_cast<int>(m_searchList.size()) < start || typed.IsEmpty()) {
    OnHidden();
    m_matches.clear();
    return false;
  }
  const std::size_t before = m_matches.size();
  m_matches.clear();
  const CString prefix = Upper(typed);
  for (std::size_t i = static_cast<std::size_t>(start + 1); i < m_searchList.size(); ++i) {
    const CString candidate = Upper(m_searchList[i]);
    if (candidate.GetLength() >= prefix.GetLength() && candidate.Left(prefix.GetLength()) == prefix)
      m_matches.push_back(m_searchList[i]);
  }
  if (m_matches.empty()) {
    OnHidden();
    return false;
  }
  if (m_matches.size() != before) m_selected = -1;
  // The stable sort leaves entries that differ only in case in their search-list order.
  std::stable_sort(m_matches.begin(), m_matches.end(),
                   [](const CString& a, const CString& b) { return a.CompareNoCase(b) < 0; });
  return true;
}

CString CACList::SelectItem(ACKey key) {
  const int n = static_cast<int>(m_matches.size());
  const int p = m_rowsPerPage;
  int s = m_selected;
  switch (key) {
    case ACKey::PageUp: s = s - p < 0 ? 0 : s - p; break;
    case ACKey::Home: s = 0; break;
    case ACKey::PageDown: s = s + p >= n - 1 ? n - 1 : s + p; break;
    case ACKey::End: s = n - 1; break;
    case ACKey::Up: s = s - 1; break;
    case ACKey::Down: s = s + 1; break;
    default: break;
  }
  // Single steps wrap while paging stops at the ends: with 10 matches and 8 rows, PageDown from 5
  // gives 9, and Down from 9 gives 0. With no selection (-1), Up reaches -2 and wraps to the last
  // entry.
  if (s < 0) s = n - 1;
  if (s >= n) s = 0;
  m_selected = s;
  EnsureVisible(s);
  return GetString();
}

CString CACList::GetString() const {
  if (m_matches.empty()) return CString();
  if (m_selected < 0 || m_selected >= static_cast<int>(m_matches.size())) return m_matches.front();
  return m_matches[static_cast<std::size_t>(m_selected)];
}

bool CACList::EnsureVisible(int index) {
  const int n = static_cast<int>(m_matches.size());
  const int before = m_top;
  if (index < m_top) m_top = std::max(index, 0);
  else if (index >= m_top + m_rowsPerPage) m_top = std::min(index - m_rowsPerPage + 1, std::max(n - m_rowsPerPage, 0));
  return m_top != before;
}

void CACList::UpdateScrollInfo(int windowHeight, int rowHeight) {
  if (m_matches.empty() || rowHeight <= 0) return;
  m_rowsPerPage = std::max(windowHeight / rowHeight, 1);
  const int n = static_cast<int>(m_matches.size());
  m_scrollBar = n - 1 >= m_rowsPerPage;
  if (n < m_top + m_rowsPerPage) m_top = std::max(n - m_rowsPerPage, 0);
}

int CACList::HeightFor(int rowHeight, int borderHeight) const {
  const int rows = std::min(static_cast<int>(m_matches.size()), kMaxRows);
  return 2 * borderHeight + rows * rowHeight;
}

void CACList::OnHidden() {
  m_selected = -1;
  m_top = 0;
}

bool CACList::ScrollBy(Scroll how, int thumb) {
  const int n = static_cast<int>(m_matches.size());
  int top = m_top;
  switch (how) {
    case Scroll::LineUp: top -= 1; break;
    case Scroll::LineDown: top += 1; break;
    case Scroll::PageUp: top -= m_rowsPerPage; break;
    case Scroll::PageDown: top += m_rowsPerPage; break;
    case Scroll::Thumb: top = thumb; break;
  }
  // The limit to 0 comes last because n - m_rowsPerPage is negative when the matches do not fill a
  // page.
  top = std::max(std::min(top, n - m_rowsPerPage), 0);
  if (top == m_top) return false;
  m_top = top;
  return true;
}

int CACList::MinHeight(int rowHeight, int borderHeight, int floor) const {
  const int n = static_cast<int>(m_matches.size());
  const int all = 2 * borderHeight + n * rowHeight;
  return n <= m_rowsPerPage && all < floor ? all : floor;
}

bool CACEdit::OnChange(const CString& text) {
  // HandleKey sets the flag before an entry is handed out. Filtering again by that completed text
  // would shrink the list the user is stepping through.
  if (m_busy) return !m_list.Matches().empty();
  return m_list.FindString(-1, text);
}

bool CACEdit::HandleKey(ACKey key, bool listVisible, bool fromList, CString* entry) {
  switch (key) {
    case ACKey::Enter:
    case ACKey::Escape:
      return true;
    case ACKey::PageUp: case ACKey::PageDown: case ACKey::End: case ACKey::Home: case ACKey::Up: case ACKey::Down:
      if (!listVisible) return false;
      m_busy = true;
      *entry = fromList ? m_list.GetString() : m_list.SelectItem(key);
      return true;
    default:
      return false;
  }
}
