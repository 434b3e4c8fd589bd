// The server picker's autocomplete list as a real window (Xvfb with openbox):
// the rows and their order for typed text, the list under the box as high as
// its rows (eight and a scroll bar beyond), its dark frame and its grip as the
// screen shows them; the grip, and only the grip, resizing it under the X
// server's pointer (xdotool), and later searches keeping that size; a click
// on a row taking the entry and hiding the list after its pause, also in the
// modal picker; a move or a new size of the dialog, a click elsewhere or on
// the frame, and a right click hiding it; the arrow and page keys keeping the
// selected row in sight, row by row for short lists and at once for long ones.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <wx/combobox.h>
#include <wx/cursor.h>
#include <wx/scrolbar.h>
#include <wx/settings.h>
#include <wx/utils.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ACEditWnd.h"
#include "ServerDlgWnd.h"
#include "idle_server_host.h"
#include "screen_compare.h"
#include "wx_pump.h"
#include "xdo.h"

namespace {

using Clock = std::chrono::steady_clock;

// Under load the window manager takes seconds to map and focus a window.
constexpr int kLoaded = 30000;

bool PumpUntil(const std::function<bool()>& done, int ms = kLoaded) { return q9test::WxPumpUntil(done, ms); }

void PointerTo(const wxPoint& at) {
  // xdotool's --sync waits for a movement, and there is none to the pointer's own place.
  if (wxGetMousePosition() != at) q9test::XDo({"mousemove", "--sync", std::to_string(at.x), std::to_string(at.y)});
  // The windows take the pointer's arrival before a button.
  PumpUntil([] { return false; }, 100);
}

void XButton(const char* what, int button = 1) {
  q9test::XDo({what, std::to_string(button)});
  PumpUntil([] { return false; }, 100);
}

// The cursor the X server shows under the pointer: the innermost of our
// windows there that sets one.
GdkCursorType CursorUnderPointer() {
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
  for (GdkWindow* w = gdk_device_get_window_at_position(pointer, nullptr, nullptr); w; w = gdk_window_get_parent(w))
    if (GdkCursor* cursor = gdk_window_get_cursor(w)) return gdk_cursor_get_cursor_type(cursor);
  return GDK_BLANK_CURSOR;
}

GdkCursorType TypeOf(wxStockCursor which) { return gdk_cursor_get_cursor_type(wxCursor(which).GetCursor()); }

wxColour Sys(wxSystemColour which) { return wxSystemSettings::GetColour(which); }

wxColour Pixel(const wxImage& image, int x, int y) {
  return wxColour(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y));
}

std::vector<std::string> Rows(CACListWnd* list) {
  std::vector<std::string> rows;
  for (unsigned i = 0; i < list->GetCount(); ++i) rows.push_back(list->GetString(i).utf8_string());
  return rows;
}

class AutoCompleteWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nowhere near where the list opens: an arriving list must not find the pointer on a row.
    PointerTo(wxPoint(1010, 750));
  }
  void TearDown() override {
    if (dlg_) dlg_->Destroy();
    PumpUntil([] { return false; }, 100);
  }

  // The picker with the servers; shown unless it is to run modally.
  void Open(const std::vector<std::string>& servers, bool show = true) {
    for (const std::string& name : servers) {
      ULastInfo entry;
      entry.SetServer(name.c_str());
      host_.profile.m_serverList.push_back(entry);
    }
    dlg_ = new CServerDlgWnd(nullptr, host_, false, "Vardle Client");
    dlg_->Logic().OnInitDialog();
    dlg_->Bind(Q9EVT_ACEDIT_NOTIFY, [this](wxCommandEvent& e) {
      notices_.push_back(e.GetInt());
      if (e.GetInt() == ACEDIT_NOTIFY_ENTRY) {
        takenAt_ = Clock::now();
        shownWhenTaken_ = list_->IsShown();
      }
    });
    dlg_->Move(200, 150);
    box_ = static_cast<wxComboBox*>(dlg_->Control(IDC_SERVER_BOX));
    ac_ = dlg_->AutoComplete();
    list_ = ac_->List();
    box_->SetFocus();
    if (!show) return;
    dlg_->Show();
    ASSERT_TRUE(Ready());
  }

  // Mapped, focused on the box, and where the window manager leaves it.
  bool Ready() {
    return PumpUntil([&] { return q9test::MappedOnScreen(dlg_) && wxWindow::FindFocus() == box_; }) && Settled();
  }

  // The list shown and mapped by the X server: the pointer's moves reach it.
  bool ListShown() {
    return PumpUntil([&] {
      GdkWindow* window = list_->GetHandle() ? gtk_widget_get_window(list_->GetHandle()) : nullptr;
      return ac_->ListVisible() && window && !(gdk_window_get_state(window) & GDK_WINDOW_STATE_WITHDRAWN);
    });
  }

  // The window manager's last word on where the dialog is: a late move would hide the list.
  bool Settled() {
    wxRect last;
    auto since = Clock::now();
    return PumpUntil([&] {
      const wxRect now = dlg_->GetScreenRect();
      if (now != last) since = Clock::now();
      last = now;
      return Clock::now() - since > std::chrono::milliseconds(300);
    });
  }

  // What the user typed, as the box's change notice brings it.
  void Type(const char* text) { box_->SetValue(text); }

  void Key(int code) {
    wxKeyEvent key(wxEVT_CHAR_HOOK);
    key.m_keyCode = code;
    key.SetEventObject(box_);
    dlg_->GetEventHandler()->ProcessEvent(key);
  }

  // The list as the X server shows it, once it shows what wx was told to draw.
  wxImage Shown(const std::function<bool(const wxImage&)>& ready) {
    wxImage image;
    PumpUntil([&] {
      image = q9uitest::CaptureScreen(list_->GetScreenRect());
      return image.IsOk() && ready(image);
    });
    return image;
  }

  wxPoint OnList(const wxPoint& at) const { return list_->GetScreenPosition() + at; }

  void SaveScreenshot(const std::string& name) {
    std::filesystem::create_directories(Q9_TEST_SCREENSHOT_DIR);
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxInitAllImageHandlers();
    const wxRect around = box_->GetScreenRect().Union(list_->GetScreenRect()).Inflate(12);
    q9uitest::CaptureScreen(around).SaveFile(Q9_TEST_SCREENSHOT_DIR "/" + name + ".png", wxBITMAP_TYPE_PNG);
  }

  IdleHost host_;
  CServerDlgWnd* dlg_ = nullptr;
  wxComboBox* box_ = nullptr;
  CACEditWnd* ac_ = nullptr;
  CACListWnd* list_ = nullptr;
  std::vector<int> notices_;
  Clock::time_point takenAt_;
  bool shownWhenTaken_ = false;
};

TEST_F(AutoCompleteWindow, ShowsTheSortedMatchesUnderTheBoxAsHighAsTheirRows) {
  Open({"Berlin", "bonn", "Aachen", "Bremen", "bad-gw", "Zurich"});
  using V = std::vector<std::string>;
  struct Case {
    const char* typed;
    V rows;
  } cases[] = {
      {"b", {"bad-gw", "Berlin", "bonn", "Bremen"}},
      {"BR", {"Bremen"}},
      {"bo", {"bonn"}},
      {"x", {}},
      {"Z", {"Zurich"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    notices_.clear();
    Type(c.typed);
    EXPECT_EQ(notices_, std::vector<int>{ACEDIT_NOTIFY_CHANGE}) << c.typed;
    ASSERT_TRUE(PumpUntil([&] { return ac_->ListVisible() == !c.rows.empty(); })) << c.typed;
    if (c.rows.empty()) continue;
    EXPECT_EQ(Rows(list_), c.rows) << c.typed;
    const wxRect box = box_->GetScreenRect();
    EXPECT_EQ(list_->GetScreenRect(),
              wxRect(box.x, box.GetBottom() + 1, box.width, 2 + static_cast<int>(c.rows.size()) * list_->RowHeight()))
        << c.typed;
    EXPECT_FALSE(list_->ScrollBar()->IsShown()) << c.typed;
  }
}

TEST_F(AutoCompleteWindow, ManyMatchesShowEightRowsAScrollBarTheFrameAndTheGrip) {
  std::vector<std::string> servers;
  for (int i = 12; i >= 1; --i) servers.push_back(SFormat("gw%02d.example.test", i).GetString());
  Open(servers);
  Type("gw");
  ASSERT_TRUE(ListShown());
  ASSERT_EQ(list_->GetCount(), 12u);
  EXPECT_EQ(list_->GetString(0), "gw01.example.test");
  const int row = list_->RowHeight();
  EXPECT_EQ(list_->GetSize().y, 2 + 8 * row);
  EXPECT_TRUE(list_->ScrollBar()->IsShown());
  Key(WXK_DOWN);
  EXPECT_EQ(box_->GetValue(), "gw01.example.test");

  // The picture: the frame in the window-text colour, the first row
  // highlighted from the left edge in, the second not, and the grip's
  // diagonals cycling window, face, shadow, shadow along the bottom row.
  const wxSize size = list_->GetSize();
  const wxRect grip = list_->GripSquare();
  const wxImage shown =
      Shown([&](const wxImage& image) { return Pixel(image, 1, 1 + row / 2) == Sys(wxSYS_COLOUR_HIGHLIGHT); });
  SaveScreenshot("autocomplete_list");
  const wxColour frame = Sys(wxSYS_COLOUR_WINDOWTEXT);
  for (const wxPoint& at : {wxPoint(0, size.y / 2), wxPoint(size.x / 2, 0), wxPoint(size.x - 1, size.y / 3),
                            wxPoint(size.x / 2, size.y - 1), wxPoint(size.x - 1, size.y - 1)})
    EXPECT_EQ(Pixel(shown, at.x, at.y), frame) << at.x << "," << at.y;
  EXPECT_EQ(Pixel(shown, 1, 1 + row / 2), Sys(wxSYS_COLOUR_HIGHLIGHT));
  EXPECT_EQ(Pixel(shown, 1, 1 + row + row / 2), Sys(wxSYS_COLOUR_WINDOW));
  const wxColour cycle[] = {Sys(wxSYS_COLOUR_WINDOW), Sys(wxSYS_COLOUR_BTNFACE), Sys(wxSYS_COLOUR_BTNSHADOW),
                            Sys(wxSYS_COLOUR_BTNSHADOW)};
  for (int k = 0; k < grip.width; ++k)
    EXPECT_EQ(Pixel(shown, grip.x + k, size.y - 2), cycle[k % 4]) << k;
  // Above the diagonals, the grip's square is the face colour.
  EXPECT_EQ(Pixel(shown, grip.x + 1, grip.y + 1), Sys(wxSYS_COLOUR_BTNFACE));

  // The scroll bar moves the rows, not the selection: a click at its foot
  // brings the last page.
  wxScrollBar* bar = list_->ScrollBar();
  PointerTo(bar->GetScreenPosition() + wxPoint(bar->GetSize().x / 2, bar->GetSize().y - 4));
  XButton("click");
  ASSERT_TRUE(PumpUntil([&] { return list_->ShownTop() == 4; })) << list_->ShownTop();
  EXPECT_EQ(ac_->Logic().m_list.TopIndex(), 4);
  EXPECT_EQ(bar->GetThumbPosition(), 4);
  EXPECT_EQ(ac_->Logic().m_list.Selected(), 0);
  EXPECT_EQ(box_->GetValue(), "gw01.example.test");
  EXPECT_TRUE(ac_->ListVisible());
}

TEST_F(AutoCompleteWindow, OnlyTheGripResizesAndLaterSearchesKeepTheSize) {
  std::vector<std::string> servers;
  for (int i = 1; i <= 12; ++i) servers.push_back(SFormat("gw%02d", i).GetString());
  Open(servers);
  Type("gw");
  ASSERT_TRUE(ListShown());
  const wxSize before = list_->GetSize();
  const wxRect grip = list_->GripSquare();
  // The grip is the bottom-right square beside the scroll bar's foot; not the rows, not the bar.
  struct Hit {
    wxPoint at;
    bool grip;
  } hits[] = {
      {grip.GetTopLeft(), true},
      {grip.GetBottomRight(), true},
      {grip.GetTopLeft() - wxPoint(1, 0), false},
      {grip.GetTopLeft() - wxPoint(0, 1), false},
      {wxPoint(before.x / 2, before.y / 2), false},
  };
  for (const Hit& h : hits) EXPECT_EQ(list_->InGrip(h.at), h.grip) << h.at.x << "," << h.at.y;
  EXPECT_TRUE(list_->SavedSize().IsEmpty());

  // The sizing cursor over the grip, the arrow over the rows.
  PointerTo(OnList(wxPoint(20, 1 + list_->RowHeight() / 2)));
  EXPECT_TRUE(PumpUntil([&] { return CursorUnderPointer() == TypeOf(wxCURSOR_ARROW); })) << CursorUnderPointer();
  // Pulled by the grip with the X server's pointer.
  const wxPoint from = OnList(grip.GetPosition() + wxPoint(grip.width / 2, grip.height / 2));
  PointerTo(from);
  EXPECT_TRUE(PumpUntil([&] { return CursorUnderPointer() == TypeOf(wxCURSOR_SIZENWSE); })) << CursorUnderPointer();
  XButton("mousedown");
  PointerTo(from + wxPoint(60, 3 * list_->RowHeight()));
  XButton("mouseup");
  const wxSize pulled = before + wxSize(60, 3 * list_->RowHeight());
  ASSERT_TRUE(PumpUntil([&] { return list_->GetSize() == pulled; })) << list_->GetSize().x << "x" << list_->GetSize().y;
  EXPECT_EQ(list_->SavedSize().GetSize(), pulled);
  // Three more rows in sight, and the scroll bar and grip at the new edge.
  PumpUntil([&] { return list_->ScrollBar()->GetPageSize() == 11; });
  EXPECT_EQ(list_->ScrollBar()->GetPageSize(), 11);
  EXPECT_EQ(list_->ScrollBar()->GetPosition().x + list_->ScrollBar()->GetSize().x, pulled.x - 1);
  EXPECT_EQ(list_->GripSquare().GetBottomRight(), wxPoint(pulled.x - 2, pulled.y - 2));
  SaveScreenshot("autocomplete_list_resized");

  // Closed and searched again: the same size, under the box.
  Key(WXK_ESCAPE);
  EXPECT_FALSE(ac_->ListVisible());
  Type("g");
  ASSERT_TRUE(ListShown());
  const wxRect box = box_->GetScreenRect();
  EXPECT_EQ(list_->GetScreenRect(), wxRect(wxPoint(box.x, box.GetBottom() + 1), pulled));

  // Pushed far up and left: no narrower than the box, no lower than a usable scroll bar.
  const wxPoint again = OnList(list_->GripSquare().GetPosition() + wxPoint(grip.width / 2, grip.height / 2));
  PointerTo(again);
  XButton("mousedown");
  PointerTo(again - wxPoint(150, 150));
  XButton("mouseup");
  ASSERT_TRUE(PumpUntil([&] { return list_->GetSize() == list_->MinSize(); }))
      << list_->GetSize().x << "x" << list_->GetSize().y;
  EXPECT_EQ(list_->MinSize().x, box.width);
  EXPECT_LT(list_->MinSize().y, before.y);
  EXPECT_TRUE(ac_->ListVisible());
  // A drag over the rows is no resize: the press takes the row.
  const wxSize small = list_->GetSize();
  const wxPoint onRow = OnList(wxPoint(10, 1 + list_->RowHeight() / 2));
  PointerTo(onRow);
  XButton("mousedown");
  PointerTo(onRow + wxPoint(40, 40));
  XButton("mouseup");
  ASSERT_TRUE(PumpUntil([&] { return !ac_->ListVisible(); }));
  EXPECT_EQ(list_->GetSize(), small);
  EXPECT_EQ(box_->GetValue(), "gw01");
}

TEST_F(AutoCompleteWindow, AClickOnARowTakesItsEntryAndTheListHidesAfterItsPause) {
  Open({"Berlin", "bonn", "Aachen"});
  Type("b");
  ASSERT_TRUE(ListShown());
  ASSERT_EQ(Rows(list_), (std::vector<std::string>{"Berlin", "bonn"}));
  // The row under the pointer is the selected one.
  PointerTo(OnList(wxPoint(20, 1 + list_->RowHeight() + list_->RowHeight() / 2)));
  ASSERT_TRUE(PumpUntil([&] { return ac_->Logic().m_list.Selected() == 1; }));
  notices_.clear();
  XButton("click");
  ASSERT_TRUE(PumpUntil([&] { return box_->GetValue() == "bonn"; }));
  EXPECT_EQ(box_->GetInsertionPoint(), 4);
  // Written into the box without a new search, then the parent hears of the entry.
  EXPECT_EQ(notices_, (std::vector<int>{ACEDIT_NOTIFY_CHANGE, ACEDIT_NOTIFY_ENTRY}));
  EXPECT_TRUE(shownWhenTaken_);
  ASSERT_TRUE(PumpUntil([&] { return !ac_->ListVisible(); }));
  EXPECT_GE(Clock::now() - takenAt_, std::chrono::milliseconds(450));
  EXPECT_EQ(box_->GetValue(), "bonn");
  EXPECT_EQ(host_.contacts, 0);
}

TEST_F(AutoCompleteWindow, TheModalPickersListTakesTheClick) {
  // As the client runs it: GTK holds the input of a modal dialog's window group.
  Open({"Berlin", "bonn", "Aachen"}, false);
  bool ran = false;
  wxTimer start;
  start.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    ran = true;
    [&] {
      ASSERT_TRUE(Ready());
      Type("b");
      ASSERT_TRUE(ListShown());
      PointerTo(OnList(wxPoint(20, 1 + list_->RowHeight() + list_->RowHeight() / 2)));
      EXPECT_TRUE(PumpUntil([&] { return ac_->Logic().m_list.Selected() == 1; }));
      XButton("click");
      EXPECT_TRUE(PumpUntil([&] { return box_->GetValue() == "bonn"; }));
      EXPECT_TRUE(PumpUntil([&] { return !ac_->ListVisible(); }));
    }();
    dlg_->EndModal(wxID_CANCEL);
  });
  start.StartOnce(10);
  dlg_->ShowModal();
  EXPECT_TRUE(ran);
}

TEST_F(AutoCompleteWindow, TheDialogMovedOrResizedOrAClickElsewhereHidesTheList) {
  Open({"Berlin", "bonn", "Aachen"});
  struct Case {
    const char* what;
    std::function<void()> act;
  } cases[] = {
      {"the dialog moved", [&] { dlg_->Move(dlg_->GetPosition() + wxPoint(40, 30)); }},
      {"the dialog resized", [&] { dlg_->SetSize(dlg_->GetSize() + wxSize(30, 20)); }},
      {"a click on the dialog beside the box",
       [&] {
         PointerTo(dlg_->ClientToScreen(wxPoint(3, 3)));
         XButton("click");
       }},
      {"a click on the list's frame",
       [&] {
         PointerTo(OnList(wxPoint(list_->GetSize().x / 2, list_->GetSize().y - 1)));
         XButton("click");
       }},
      {"a right click on a row",
       [&] {
         PointerTo(OnList(wxPoint(20, 1 + list_->RowHeight() / 2)));
         XButton("click", 3);
       }},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(Settled()) << c.what;
    Type("");
    Type("b");
    ASSERT_TRUE(ListShown()) << c.what;
    c.act();
    EXPECT_TRUE(PumpUntil([&] { return !ac_->ListVisible(); })) << c.what;
    EXPECT_EQ(box_->GetValue(), "b") << c.what;
    PointerTo(wxPoint(1010, 750));
  }
}

TEST_F(AutoCompleteWindow, KeysKeepTheSelectedRowInSightRowByRowForShortLists) {
  // The selected row after each key; -1 is the last.
  struct Step {
    int key;
    int selected;
  } steps[] = {
      {WXK_DOWN, 0},     {WXK_END, -1},      {WXK_HOME, 0}, {WXK_UP, -1},     {WXK_DOWN, 0},
      {WXK_PAGEDOWN, 8}, {WXK_PAGEDOWN, 16}, {WXK_UP, 15},  {WXK_PAGEUP, 7},  {WXK_PAGEUP, 0},
  };
  for (int count : {20, 60}) {
    SCOPED_TRACE(count);
    std::vector<std::string> servers;
    for (int i = 0; i < count; ++i) servers.push_back(SFormat("srv%02d", i).GetString());
    Open(servers);
    Type("srv");
    ASSERT_TRUE(ListShown());
    const CACList& logic = ac_->Logic().m_list;
    const int row = list_->RowHeight(), page = logic.RowsPerPage();
    ASSERT_EQ(page, 8);
    for (const Step& s : steps) {
      const int selected = s.selected < 0 ? count + s.selected : s.selected;
      const int shownBefore = list_->ShownTop();
      Key(s.key);
      ASSERT_EQ(logic.Selected(), selected) << s.key;
      EXPECT_EQ(box_->GetValue(), servers[static_cast<std::size_t>(selected)]) << s.key;
      if (logic.TopIndex() != shownBefore) {
        // A short list scrolls there row by row; a long one is there at once.
        EXPECT_EQ(list_->Animating(), count <= 50) << s.key;
        EXPECT_EQ(list_->ShownTop() == shownBefore, count <= 50) << s.key;
      }
      ASSERT_TRUE(PumpUntil([&] { return !list_->Animating(); })) << s.key;
      EXPECT_EQ(list_->ShownTop(), logic.TopIndex()) << s.key;
      EXPECT_GE(selected, list_->ShownTop()) << s.key;
      EXPECT_LT(selected, list_->ShownTop() + page) << s.key;
      EXPECT_EQ(list_->ScrollBar()->GetThumbPosition(), list_->ShownTop()) << s.key;
      // The screen shows the selected row highlighted where it now is.
      const int y = 1 + (selected - list_->ShownTop()) * row + row / 2;
      const wxImage shown =
          Shown([&](const wxImage& image) { return Pixel(image, 1, y) == Sys(wxSYS_COLOUR_HIGHLIGHT); });
      EXPECT_EQ(Pixel(shown, 1, y), Sys(wxSYS_COLOUR_HIGHLIGHT)) << s.key;
    }
    dlg_->Destroy();
    dlg_ = nullptr;
    host_.profile.m_serverList.clear();
    PumpUntil([] { return false; }, 100);
  }
}

}  // namespace
