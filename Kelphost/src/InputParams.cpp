// The launch parameters of network access: the base parameters and the resource to open.
#include "InputParams.h"
#include "m_exception.h"

namespace q9 {
namespace NAContainer {

// A throw from fill leaves no object, so one that exists has passed the checks there.
InputParams::InputParams(const CStringW& launchText) {
  UHashTableW table;
  fill(launchText, table);
  filterUpdates(BuiltInUpdateList());
}

void InputParams::fill(const CStringW& text, UHashTableW& table) {
  static const char* kFunction = "q9::NAContainer::InputParams::fill";
  // The base call comes first because it loads the table that the lookups below read.
  InputParamsBase::fill(text, table);
  resourcename = getNonEmptyParam(u"resourcename", table);
  if (!checkCharacterSet(resourcename, "[^&<>@#$!*%]", 128))
    Q9_THROW(-1, kFunction, "resourcename parameter is not valid", Narrow(resourcename));
  resourcetype = getNonEmptyParam(u"resourcetype", table);
  if (!checkCharacterSet(resourcetype, "[A-Za-z0-9_]", 128))
    Q9_THROW(-1, kFunction, "resourcetype parameter is not valid", Narrow(resourcetype));
}

CStringW InputParams::toString(char16_t separator, bool relaunch) const {
  CStringW out = InputParamsBase::toString(separator, relaunch);
  CStringW name = resourcename;
  // The name is appended outside the base class's own escaping, so its blanks are escaped here:
  // "My App" travels as My%20App.
  if (relaunch) name.Replace(u" ", u"%20");
  out += separator;
  out += u"resourcetype=" + resourcetype;
  out += separator;
  out += u"resourcename=" + name;
  return out;
}

}  // namespace NAContainer
}  // namespace q9
