/*
 * Builds the client's string table in memory the first time it is asked for, then serves lookups
 * by string number from that one table.
 */
#include "client_resources.h"

#include "CaptivePortalLogic.h"
#include "keyed_text.h"
#include "shell_helpers.h"

namespace {

constexpr LANGID kEnglish = 0x0409;

void AddStrings(q9dlg::ResourceModule& m) {
  m.AddString(kEnglish, IDS_PRODUCT_NAME, "Zorvane Vardle Client\xe2\x84\xa2");
  m.AddString(kEnglish, IDS_OLE_INIT_FAILED,
              "OLE initialization failed.  Make sure that the OLE libraries are the correct version.");
  m.AddString(kEnglish, IDS_ANOTHER_SESSION,
              "An instance of the application is already running in another user session.");
  m.AddString(kEnglish, IDS_INIT_FAILED, "Error occured during initialization. Cannot continue.");
  m.AddString(kEnglish, IDS_API_SIGNATURE_FAILED, "Failed to check signature of q9qnapi.dll. Cannot proceed.");
  // Each entry carries its own language, so these two ids are added once per entry, while the
  // strings above are added in English only.
  for (const CaptivePortalStrings& s : kCaptivePortalStrings) {
    m.AddString(s.lang, IDS_CAPTIVE_PORTAL_CANCEL_QUESTION, s.cancelQuestion);
    m.AddString(s.lang, IDS_CAPTIVE_PORTAL_TITLE, s.title);
  }
}

}  // namespace

q9dlg::ResourceModule& ClientResources() {
  // The strings are added before the pointer is set, so no caller gets a half-filled table.
  static q9dlg::ResourceModule* module = [] {
    static q9dlg::ResourceModule m("q9qnclientW");
    AddStrings(m);
    return &m;
  }();
  return *module;
}

CString LoadClientString(UINT id) {
  return CString(ToUtf8String(loadStringFromResources(id, ClientResources().handle())).c_str());
}
