// The class of a URL the embedded browser reached.
#pragma once

#include "com/variant.h"

namespace q9 {
namespace WebBrowserHelpers {

enum UrlClass : LONG {
  URL_INVALID_ARGUMENT = 0,
  URL_ORDINARY = 1,
  URL_LOGOUT = 2,
  URL_DESKTOP = 3,
  URL_BLANK = 4,
};

// 0 invalid argument (missing, not a string, null, over 10240 characters),
// 1 ordinary page, 2 logout page, 3 gateway desktop page, 4 about:blank.
LONG CheckURL(const VARIANT* url);

}  // namespace WebBrowserHelpers
}  // namespace q9
