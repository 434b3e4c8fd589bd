// The host's own requests to the gateway, outside the page: the session
// identifier for a one-time code, a fresh one-time code for the session, and
// the report of the launch token. Plain GETs through the URL connector and the
// process's cookie store; values are logged only by their last eight characters.
//
// What the gateway answers is checked before use: a session identifier must
// be 32 letters or digits, a one-time code letters or digits (at most 512);
// anything else fails the exchange (13, ERROR_INVALID_DATA). Values sent in a
// header or a cookie must be letters or digits too.
#pragma once

#include "m_strings.h"
#include "msg/window.h"

namespace q9 {
namespace browsers {

// 0 with the session identifier; -1 (nothing sent, or the request failed),
// the header lookup's error, 13 for a malformed identifier, or an exception's code.
int retrieveSidfromVRQ(const CStringW& baseAddress, const CStringW& otc, CStringW& sid);
// 0 with the new one-time code; -1 when the cookie could not be set or the
// request failed; the header lookup's error; 13 for a malformed code.
int retrieveOtcFromSid(const CStringW& baseAddress, const CStringW& sid, CStringW& otc);
// Reports the launch token; every failure is logged and swallowed.
void reportToken(const CStringW& baseAddress, const CStringW& token, HWND owner);

}  // namespace browsers
}  // namespace q9
