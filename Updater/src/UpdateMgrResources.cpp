#include "UpdateMgr.h"

HINSTANCE UpdateMgrResources() {
  static q9dlg::ResourceModule* module = [] {
    auto* m = new q9dlg::ResourceModule("Updater");
    // A pop-up with caption and system menu; a hidden default OK so that Enter
    // does not close it, and Cancel.
    m->AddDialog(LANG_ENGLISH_US, IDD_UPDATE_WAIT,
                 DlgTemplate{"", 228, 57, "MS Shell Dlg", 8,
                             {{ControlKind::Static, IDC_UPDATE_TEXT, "Please wait...", 7, 7, 214, 8, SS_NOPREFIX},
                              {ControlKind::ProgressBar, IDC_UPDATE_PROGRESS, "", 7, 19, 214, 10, 0},
                              {ControlKind::Button, IDOK, "OK", 7, 36, 50, 14, BS_DEFPUSHBUTTON},
                              {ControlKind::Button, IDCANCEL, "Cancel", 171, 36, 50, 14, WS_TABSTOP}}});
    m->AddString(LANG_ENGLISH_US, IDS_UPDATE_CAPTION, "Updating %s");
    m->AddString(LANG_ENGLISH_US, IDS_UPDATE_DOWNLOADING, "Downloading %s...");
    m->AddString(LANG_ENGLISH_US, IDS_UPDATE_INSTALLING, "Installing %s...");
    return m;
  }();
  return module->handle();
}
