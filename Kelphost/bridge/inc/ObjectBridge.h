// The hosting bridge of q9vpn's browser: a script of the host's in every page
// (in the host's own script world) reports each <object classid="clsid:...">
// element with its <param>s and rectangle, one text per element, on a channel
// that the page's scripts cannot call; the host reads the report here and
// creates only a class the registry registers in-process and pre-approves.
//
// A report is lines separated by '\n', in this order:
//   object ID               the element's number, the script keeps it on the
//                           element (data-q9object) for the host's later calls
//   rect LEFT TOP WIDTH HEIGHT   the element in the view, in pixels
//   classid clsid:GUID      the attribute as written (braces optional)
//   param NAME VALUE        zero or more, in document order; NAME and VALUE
//                           percent-encoded (encodeURIComponent)
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "com/dispatch.h"
#include "com/guid.h"
#include "win/types.h"

namespace q9 {
namespace NAContainer {

struct ObjectReport {
  long id = 0;
  RECT rect{};
  CLSID clsid{};
  std::vector<std::pair<std::string, std::string>> params;
};

// Bounds a page cannot pass: the report is refused whole.
inline constexpr std::size_t kMaxObjectReportBytes = 1u << 20;
inline constexpr std::size_t kMaxObjectParams = 256;
inline constexpr long kMaxObjectId = 1000000;
inline constexpr long kMaxObjectCoordinate = 1000000;

// False (and 'report' untouched) for anything but a whole, well-formed report:
// unknown or repeated lines, numbers out of bounds, a class identifier in no
// "clsid:" form, a parameter without a name, bad percent escapes, names or
// values with NUL or not UTF-8.
bool ParseObjectReport(std::string_view text, ObjectReport* report);

// The report's text as the page's script writes it.
std::string FormatObjectReport(const ObjectReport& report);

// Whether the host may create the class: it has an in-process server in the
// registry and an entry in the pre-approved list (the user's or the machine's).
bool IsHostableClass(REFCLSID clsid);

// The events of a control's default source interface by member identifier,
// named as its class information (IProvideClassInfo) names them; 'source'
// the interface's identifier. False when the control describes no such
// interface: the host then relays nothing.
bool ReadEventNames(IUnknown* control, IID* source, std::map<DISPID, std::u16string>* names);

// The script that hands a control's event to its element in the page at
// 'page' (the address the page's reports came from, its fragment aside): a
// DOM event of the event's name, not bubbling, whose detail is the array of
// its arguments first to last (texts, numbers, booleans; null for anything
// else). It does nothing in another document or when the element is gone.
// 'args' as DISPPARAMS holds them, last first.
std::string ObjectEventScript(const std::string& page, long id, const std::u16string& name, const VARIANT* args,
                              UINT count);

// The channel of the reports (q9web::AddHostScript): each message is the
// page's address, a line end, then one report.
inline constexpr const char* kObjectReportChannel = "q9objects";

// The host's script in every page: it reports each object element once it is
// laid out, and again when its rectangle changes (size or scroll).
const char* ObjectReportScript();

}  // namespace NAContainer
}  // namespace q9
