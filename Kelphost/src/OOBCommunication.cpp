// The host's requests to the gateway outside the page.
#include "OOBCommunication.h"

#include "URLConnect.h"
#include "Uri.h"
#include "m_exception.h"
#include "m_log.h"
#include "m_paths.h"
#include "m_wide.h"
#include "wininet/wininet.h"

namespace q9 {
namespace browsers {

namespace {

// Only the two exchanges set this limit; reportToken leaves the request's own read timeout in
// place.
constexpr DWORD kExchangeReceiveTimeoutMs = 500;
// Returned when the header arrived but its value failed the check, so callers can tell that from
// -1, which covers refused input and a failed connection.
constexpr int kMalformed = static_cast<int>(ERROR_INVALID_DATA);

// The length test comes first, so text of any other length than 32 is refused without looking at
// its characters.
bool IsSessionId(const CStringW& v) { return v.GetLength() == 32 && checkCharacterSet(v, "[A-Za-z0-9]", 512); }
bool IsCode(const CStringW& v) { return checkCharacterSet(v, "[A-Za-z0-9]", 512); }

}  // namespace

// Trades a one-time code for a session id, which comes back in sid. The result is 0 once a valid
// id is stored; every path that fails leaves sid empty. Pass different objects for otc and sid,
// because sid is cleared before otc is read.
int retrieveSidfromVRQ(const CStringW& baseAddress, const CStringW& otc, CStringW& sid) {
  static const char* kFunction = "q9::browsers::retrieveSidfromVRQ";
  sid.Empty();
  if (baseAddress.IsEmpty() || otc.IsEmpty()) return -1;
  int result = -1;
  try {
    if (!IsCode(otc)) return -1;  // it goes into a header line
    CString address = Narrow(baseAddress) + "/vdesk/get_sessid_for_token.php3";
    URLConnectEx request(INTERNET_OPEN_TYPE_PRECONFIG);
    // Connect takes only the address, so verb, header and timeout have to be in the members before
    // it is called.
    request.m_csVerb = "GET";
    request.m_csHeaders = "X-ACCESS-Session-Token:" + Narrow(otc);
    request.m_dwReadTimeout = kExchangeReceiveTimeoutMs;
    int connected = request.Connect(address.GetString());
    // Anything but 1 counts as failure. The code itself goes only to the log; the caller gets -1.
    if (connected != 1) {
      Q9LOG_ERROR(kFunction, "Failed to perform request", LoggableURL(address), connected);
      return -1;
    }
    CString value;
    // A nonzero code from getHeader becomes the result of the whole function.
    result = static_cast<int>(request.getHeader("X-ACCESS-Session-ID", value));
    if (result != 0) {
      Q9LOG_ERROR(kFunction, "Failed to retrieve header", result);
    } else if (!IsSessionId(Widen(value))) {
      Q9LOG_ERROR(kFunction, "Session id received is not valid", Narrow(LastEightChars(Widen(value))));
      result = kMalformed;
    } else {
      sid = Widen(value);
    }
    Q9LOG_DETAILF(kFunction, "session Id(%1) retrieved for otc(%2)", Narrow(LastEightChars(sid)),
                  Narrow(LastEightChars(otc)));
  } catch (const UException& e) {
    result = e.m_iCode;
    // The exception may come after sid was assigned, for instance from the log call, so it is
    // cleared again to keep a failure from handing out an id.
    sid.Empty();
    Q9LOG_CAUGHT(kFunction, "Failed to retrieve session id");
  } catch (...) {
    result = -1;
    sid.Empty();
    Q9LOG_CAUGHT(kFunction, "Failed to retrieve session id");
  }
  return result;
}

// The reverse exchange: the session id travels as a cookie instead of a header, and the code comes
// back in a response header. As above, otc is cleared first and must not be the same object as
// sid.
int retrieveOtcFromSid(const CStringW& baseAddress, const CStringW& sid, CStringW& otc) {
  static const char* kFunction = "q9::browsers::retrieveOtcFromSid";
  otc.Empty();
  int result = -1;
  try {
    // Cookie and request use this same address, and the cookie has to be set before Connect so
    // that WinINet sends it along.
    CString address = Narrow(baseAddress) + "/vdesk/get_token_for_sessid.php3";
    // The identifier becomes a cookie: nothing but letters and digits may change what it says.
    if (!IsCode(sid) || !InternetSetCookieExA(address.GetString(), "DUROdiredo", Narrow(sid).GetString(), 0, 0)) {
      Q9LOG_ERROR(kFunction, "InternetSetCookieEx() failed", SGetLastErrorText());
      return -1;
    }
    URLConnectEx request(INTERNET_OPEN_TYPE_PRECONFIG);
    request.m_csVerb = "GET";
    request.m_dwReadTimeout = kExchangeReceiveTimeoutMs;
    int connected = request.Connect(address.GetString());
    if (connected != 1) {
      Q9LOG_ERRORF(kFunction, "Failed to perform request for %1 with sid(%2)", LoggableURL(address),
                   Narrow(LastEightChars(sid)), connected);
      return -1;
    }
    CString value;
    result = static_cast<int>(request.getHeader("X-ACCESS-Session-Token", value));
    if (result != 0) {
      Q9LOG_ERRORF(kFunction, "Failed to retrieve otc header for sid(%1)", Narrow(LastEightChars(sid)), result);
    } else if (!IsCode(Widen(value))) {
      Q9LOG_ERRORF(kFunction, "One-time code received for sid(%1) is not valid", Narrow(LastEightChars(sid)));
      // Replaces the 0 from getHeader, which would otherwise report success with an empty otc.
      result = kMalformed;
    } else {
      otc = Widen(value);
      Q9LOG_DETAILF(kFunction, "otc(%1) exchanged for session id(%2)", Narrow(LastEightChars(otc)),
                    Narrow(LastEightChars(sid)));
    }
  } catch (const UException& e) {
    result = e.m_iCode;
    otc.Empty();
    Q9LOG_CAUGHT(kFunction, "Failed to retrieve one-time passcode from VRQ");
  } catch (...) {
    result = -1;
    otc.Empty();
    Q9LOG_CAUGHT(kFunction, "Failed to retrieve one-time passcode from VRQ");
  }
  return result;
}

// Reports by cookie and a plain GET. There is no result: failures end in the log and exceptions
// stop here, so the caller can't tell whether the report arrived.
void reportToken(const CStringW& baseAddress, const CStringW& token, HWND owner) {
  static const char* kFunction = "q9::browsers::reportToken";
  try {
    CString base = Narrow(baseAddress);
    // The cookie is set for the base address, not for the report page requested below it.
    if (!IsCode(token) || !InternetSetCookieExA(base.GetString(), "NAToken", Narrow(token).GetString(), 0, 0)) {
      Q9LOG_ERROR(kFunction, "InternetSetCookieEx() failed", static_cast<unsigned long>(GetLastError()));
      return;
    }
    CString address = base + "/my.report.na";
    URLConnectEx request(INTERNET_OPEN_TYPE_PRECONFIG);
    request.m_csVerb = "GET";
    request.m_hOwnerWnd = owner;
    int connected = request.Connect(address.GetString());
    if (connected == 1) request.ReadToEnd();
    else Q9LOG_ERROR(kFunction, "Failed to perform request", LoggableURL(address), connected);
  } catch (...) {
    Q9LOG_CAUGHT(kFunction, "Failed report status to VRQ");
  }
}

}  // namespace browsers
}  // namespace q9
