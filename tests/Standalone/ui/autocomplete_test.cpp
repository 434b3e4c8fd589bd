// The autocomplete list's decisions without a display: matching (letter case
// aside, sorted), the rows it shows and its scroll bar, the keys that move the
// selection with their wrap, and an entry written into the control starting
// no new search.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ACEdit.h"

namespace {

std::vector<std::string> Texts(const std::vector<CString>& list) {
  std::vector<std::string> out;
  for (const CString& s : list) out.emplace_back(s.GetString());
  return out;
}

TEST(AutoComplete, MatchesBeginWithTheTypedTextLetterCaseAsideSorted) {
  CACList list;
  list.m_searchList = {"Berlin", "bonn", "Aachen"};
  using V = std::vector<std::string>;
  struct Case {
    const char* typed;
    bool shown;
    V matches;
  } cases[] = {
      {"b", true, {"Berlin", "bonn"}},
      {"B", true, {"Berlin", "bonn"}},
      {"bo", true, {"bonn"}},
      {"a", true, {"Aachen"}},
      {"x", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(list.FindString(-1, c.typed), c.shown) << c.typed;
    if (c.shown) {
      EXPECT_EQ(Texts(list.Matches()), c.matches) << c.typed;
    }
  }
}

TEST(AutoComplete, NineMatchesShowEightRowsAndAScrollBar) {
  CACList list;
  for (int i = 9; i >= 1; --i) list.m_searchList.push_back(CString(("gw" + std::to_string(i)).c_str()));
  ASSERT_TRUE(list.FindString(-1, "gw"));
  EXPECT_EQ(list.Matches().front(), CString("gw1"));
  const int height = list.HeightFor(16, 1);
  EXPECT_EQ(height, 8 * 16 + 2);
  list.UpdateScrollInfo(height - 2, 16);
  EXPECT_EQ(list.RowsPerPage(), 8);
  EXPECT_TRUE(list.ScrollBarShown());
  // Eight fit without one.
  list.m_searchList.pop_back();
  ASSERT_TRUE(list.FindString(-1, "gw"));
  list.UpdateScrollInfo(height - 2, 16);
  EXPECT_FALSE(list.ScrollBarShown());
}

TEST(AutoComplete, KeysMoveTheSelectionAndWrap) {
  CACList list;
  for (int i = 0; i < 20; ++i) list.m_searchList.push_back(CString(SFormat("srv%02d", i)));
  ASSERT_TRUE(list.FindString(-1, "srv"));
  list.UpdateScrollInfo(8 * 16, 16);
  struct Step {
    ACKey key;
    int selected;
  } steps[] = {
      {ACKey::Down, 0},       // nothing selected: the first
      {ACKey::Up, 19},        // from the first: the last
      {ACKey::Down, 0},       // from the last: the first
      {ACKey::PageDown, 8},   {ACKey::PageDown, 16}, {ACKey::PageDown, 19},  // the last page ends on the last
      {ACKey::PageUp, 11},    {ACKey::PageUp, 3},    {ACKey::PageUp, 0},     // the first page ends on the first
      {ACKey::End, 19},       {ACKey::Home, 0},
  };
  for (const Step& s : steps) {
    const CString text = list.SelectItem(s.key);
    EXPECT_EQ(list.Selected(), s.selected);
    EXPECT_EQ(text, list.Matches()[static_cast<std::size_t>(s.selected)]);
    // The selected row is visible.
    EXPECT_GE(s.selected, list.TopIndex());
    EXPECT_LT(s.selected, list.TopIndex() + list.RowsPerPage());
  }
}

TEST(AutoComplete, WritingAnEntryStartsNoSearchAndEnterOrEscOnlyClose) {
  CACEdit edit;
  edit.m_list.m_searchList = {"Berlin", "bonn", "Aachen"};
  ASSERT_TRUE(edit.OnChange("b"));
  CString entry;
  ASSERT_TRUE(edit.HandleKey(ACKey::Down, true, false, &entry));
  EXPECT_EQ(entry, CString("Berlin"));
  EXPECT_TRUE(edit.Busy());
  // The control's own change notice for the written entry: no new search.
  EXPECT_TRUE(edit.OnChange(entry));
  EXPECT_EQ(Texts(edit.m_list.Matches()), (std::vector<std::string>{"Berlin", "bonn"}));
  EXPECT_EQ(edit.m_list.Selected(), 0);
  edit.SetBusy(false);
  // Keys with the list hidden are the control's own; Enter and Esc are taken.
  EXPECT_FALSE(edit.HandleKey(ACKey::Down, false, false, &entry));
  EXPECT_TRUE(edit.HandleKey(ACKey::Enter, true, false, &entry));
  EXPECT_TRUE(edit.HandleKey(ACKey::Escape, true, false, &entry));
  EXPECT_FALSE(edit.HandleKey(ACKey::None, true, false, &entry));
  // A click on the list takes the selected entry.
  edit.m_list.Select(1);
  ASSERT_TRUE(edit.HandleKey(ACKey::Down, true, true, &entry));
  EXPECT_EQ(entry, CString("bonn"));
}

}  // namespace
