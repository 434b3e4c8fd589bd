// The update manager's wait dialog with real windows (wxWidgets on GTK 3,
// under Xvfb): shown while it runs, and never mapped when quiet; either way
// it ends by itself once the sequence is done.
#include <gtest/gtest.h>
#include <wx/dialog.h>
#include <wx/toplevel.h>

#include "UpdateMgr.h"
#include "dlg/backend.h"
#include "dlg/wx.h"
#include "msg/window.h"

namespace {

int g_dialogsSeen = 0;
bool g_shown = false;

// Looks at the toolkit's own windows every 5 ms while the dialog runs.
void Watch(HWND, UINT, UINT_PTR, DWORD) {
  for (wxWindow* w : wxTopLevelWindows) {
    if (!wxDynamicCast(w, wxDialog)) continue;
    ++g_dialogsSeen;
    g_shown = g_shown || w->IsShown();
  }
}

TEST(UpdateMgrGui, QuietDialogIsNeverMappedAndEndsByItself) {
  q9dlg::UseWxWidgets();
  ASSERT_TRUE(q9dlg::WxAvailable());
  for (bool quiet : {false, true}) {
    g_dialogsSeen = 0;
    g_shown = false;
    UINT_PTR timer = SetTimer(nullptr, 0, 5, Watch);
    UpdateMgr mgr("Zorvane Vardle Client");
    mgr.m_bQuiet = quiet;
    // One line without an address: it fails at once with 87 and the run ends.
    mgr.m_csSequence = "/ID:{AB} /REM:no address";
    EXPECT_TRUE(mgr.InitUI()) << quiet;
    KillTimer(nullptr, timer);
    EXPECT_EQ(mgr.GetLastResult(), 87) << quiet;
    EXPECT_EQ(mgr.GetState(), INSTALL_STATE_DONE) << quiet;
    EXPECT_GT(g_dialogsSeen, 0) << quiet;
    EXPECT_EQ(g_shown, !quiet) << quiet;
  }
}

}  // namespace
