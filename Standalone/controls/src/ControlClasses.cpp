/*
 * Creates controls from a class name and carries their notifications. CreateControlByName fills a
 * shared table of factories on first use, then looks the name up and calls the matching one.
 * SendCommand and PostCommand wrap a code in a command event, delivered at once or through the
 * event queue.
 */
#include <wx/app.h>

#include <functional>
#include <map>
#include <mutex>

#include "ButtonVE2.h"
#include "ControlEvents.h"
#include "GdiHelper.h"
#include "GifPlayer.h"
#include "activity_gifs.h"

wxDEFINE_EVENT(Q9EVT_COMMAND, wxCommandEvent);
wxDEFINE_EVENT(Q9EVT_NOTIFY, wxCommandEvent);
wxDEFINE_EVENT(Q9EVT_APP_COMMAND, wxCommandEvent);

namespace q9ctl {

// The handler has finished when this returns, so the event can live on the stack. A null target is
// ignored, and a null control sends id 0.
void SendCommand(wxWindow* control, wxEvtHandler* target, int code, wxEventType type, long extra) {
  if (!target) return;
  wxCommandEvent e(type, control ? control->GetId() : 0);
  e.SetEventObject(control);
  e.SetInt(code);
  e.SetExtraLong(extra);
  target->ProcessEvent(e);
}

void PostCommand(wxWindow* control, wxEvtHandler* target, int code) {
  if (!target) return;
  // Allocated on the heap because QueueEvent takes ownership and deletes it after delivery, later,
  // from the event loop.
  auto* e = new wxCommandEvent(Q9EVT_COMMAND, control ? control->GetId() : 0);
  e->SetEventObject(control);
  e->SetInt(code);
  target->QueueEvent(e);
}

namespace {
using Factory = std::function<wxWindow*(wxWindow*, int, const std::string&, const wxPoint&, const wxSize&, std::uint32_t)>;
// Being local to the function, the table is built at first use and doesn't depend on the
// initialisation order of other globals.
std::map<std::string, Factory>& Classes() {
  static std::map<std::string, Factory> classes;
  return classes;
}
template <typename T>
Factory ButtonFactory() {
  return [](wxWindow* p, int id, const std::string& t, const wxPoint& pos, const wxSize& sz, std::uint32_t style) -> wxWindow* {
    return new T(p, id, wxString::FromUTF8(t.c_str()), pos, sz, style);
  };
}
}  // namespace

void RegisterControlClasses() {
  static std::once_flag once;
  // Makes repeated calls harmless: the table is filled and the GIFs are added a single time, even
  // with several threads.
  std::call_once(once, [] {
    if (wxTheApp) CGdiHelper::LoadSystemColours();
    auto& c = Classes();
    c["CButtonVE2"] = ButtonFactory<CButtonVE2>();
    c["CButtonVE2_BackgroundImage"] = ButtonFactory<CButtonVE2_BackgroundImage>();
    c["CButtonVE2_Image"] = ButtonFactory<CButtonVE2_Image>();
    c["CButtonVE2_Menu"] = ButtonFactory<CButtonVE2_Menu>();
    c["CButtonVE2_Task"] = ButtonFactory<CButtonVE2_Task>();
    c["Tavrel_GifPlayerWindow"] = [](wxWindow* p, int id, const std::string& t, const wxPoint& pos, const wxSize& sz,
                                     std::uint32_t) -> wxWindow* { return new CGifPlayerWindow(p, id, t, pos, sz); };
    AddActivityGifs(ResourceModule::Program());
  });
}

// Names must match exactly, including case; an unknown one gives nullptr. The new control belongs
// to its parent, which destroys it.
wxWindow* CreateControlByName(const std::string& className, wxWindow* parent, int id, const std::string& text,
                              const wxPoint& pos, const wxSize& size, std::uint32_t style) {
  RegisterControlClasses();
  auto it = Classes().find(className);
  return it == Classes().end() ? nullptr : it->second(parent, id, text, pos, size, style);
}

}  // namespace q9ctl
