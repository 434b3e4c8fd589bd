// The one table from the transport's failures to the classic error numbers.
#include <cstring>

#include "crypt/trust_errors.h"
#include "internal.h"

namespace q9inet {
namespace {

// Turns a failed transfer's libcurl code, or the reason its server certificate was refused, into
// one classic error number through two tables. Request::Fail calls MapCurlError, may fold the
// number with the help of IsCertError, and leaves a text that InternetGetLastResponseInfoA hands
// out. That text is kept per thread, so it has to be read on the thread whose call failed.
struct CurlRow {
  CURLcode code;
  DWORD error;
};

constexpr CurlRow kCurlTable[] = {
    {CURLE_UNSUPPORTED_PROTOCOL, ERROR_INTERNET_UNRECOGNIZED_SCHEME},
    {CURLE_FAILED_INIT, ERROR_INTERNET_INTERNAL_ERROR},
    {CURLE_URL_MALFORMAT, ERROR_INTERNET_INVALID_URL},
    {CURLE_COULDNT_RESOLVE_PROXY, ERROR_INTERNET_NAME_NOT_RESOLVED},
    {CURLE_COULDNT_RESOLVE_HOST, ERROR_INTERNET_NAME_NOT_RESOLVED},
    {CURLE_COULDNT_CONNECT, ERROR_INTERNET_CANNOT_CONNECT},
    {CURLE_WEIRD_SERVER_REPLY, ERROR_HTTP_INVALID_SERVER_RESPONSE},
    {CURLE_REMOTE_ACCESS_DENIED, ERROR_INTERNET_LOGIN_FAILURE},
    {CURLE_HTTP2, ERROR_HTTP_INVALID_SERVER_RESPONSE},
    {CURLE_PARTIAL_FILE, ERROR_INTERNET_CONNECTION_ABORTED},
    {CURLE_OUT_OF_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
    {CURLE_OPERATION_TIMEDOUT, ERROR_INTERNET_TIMEOUT},
    {CURLE_SSL_CONNECT_ERROR, ERROR_INTERNET_SECURITY_CHANNEL_ERROR},
    {CURLE_BAD_FUNCTION_ARGUMENT, ERROR_INTERNET_INTERNAL_ERROR},
    {CURLE_ABORTED_BY_CALLBACK, ERROR_INTERNET_OPERATION_CANCELLED},
    {CURLE_TOO_MANY_REDIRECTS, ERROR_HTTP_REDIRECT_FAILED},
    {CURLE_GOT_NOTHING, ERROR_HTTP_INVALID_SERVER_RESPONSE},
    {CURLE_SEND_ERROR, ERROR_INTERNET_CONNECTION_RESET},
    {CURLE_RECV_ERROR, ERROR_INTERNET_CONNECTION_RESET},
    {CURLE_SSL_CERTPROBLEM, ERROR_INTERNET_SECURITY_CHANNEL_ERROR},
    {CURLE_SSL_CIPHER, ERROR_INTERNET_SECURITY_CHANNEL_ERROR},
    {CURLE_PEER_FAILED_VERIFICATION, ERROR_INTERNET_SEC_CERT_CN_INVALID},
    {CURLE_BAD_CONTENT_ENCODING, ERROR_INTERNET_DECODING_FAILED},
    {CURLE_SSL_CACERT_BADFILE, ERROR_INTERNET_SECURITY_CHANNEL_ERROR},
    {CURLE_LOGIN_DENIED, ERROR_INTERNET_LOGIN_FAILURE},
    {CURLE_SSL_CRL_BADFILE, ERROR_INTERNET_SEC_CERT_REV_FAILED},
    {CURLE_SSL_ISSUER_ERROR, ERROR_INTERNET_INVALID_CA},
    {CURLE_PROXY, ERROR_INTERNET_PROXY_SERVER_UNREACHABLE},
    {CURLE_SSL_CLIENTCERT, ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED},
};

// The certificate decision's refusals; the rest of them (distrust, signature,
// constraints, usage) are an invalid certificate.
struct TrustRow {
  LONG trust;
  DWORD error;
};

constexpr TrustRow kTrustTable[] = {
    {CERT_E_EXPIRED, ERROR_INTERNET_SEC_CERT_DATE_INVALID},
    {CERT_E_UNTRUSTEDROOT, ERROR_INTERNET_INVALID_CA},
    {CERT_E_CHAINING, ERROR_INTERNET_INVALID_CA},
    {CERT_E_UNTRUSTEDTESTROOT, ERROR_INTERNET_INVALID_CA},
    {CERT_E_CN_NO_MATCH, ERROR_INTERNET_SEC_CERT_CN_INVALID},
    {CERT_E_REVOKED, ERROR_INTERNET_SEC_CERT_REVOKED},
};

thread_local std::string t_extended;

}  // namespace

DWORD MapCurlError(CURLcode code, LONG certError, bool redirectToHttp) {
  // A refused certificate goes before the code, because the handshake it broke reaches libcurl
  // only as a general TLS failure. CERT_E_EXPIRED gives ERROR_INTERNET_SEC_CERT_DATE_INVALID
  // whatever the code says.
  if (certError) {
    for (auto& row : kTrustTable)
      if (row.trust == certError) return row.error;
    return ERROR_INTERNET_SEC_INVALID_CERT;
  }
  // Unless the security flags permit http, Send lets a secure request be redirected to https only,
  // and libcurl ends a forbidden redirect with this code. The test must precede the table, which
  // would answer ERROR_INTERNET_UNRECOGNIZED_SCHEME.
  if (code == CURLE_UNSUPPORTED_PROTOCOL && redirectToHttp) return ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR;
  for (auto& row : kCurlTable)
    if (row.code == code) return row.error;
  return ERROR_INTERNET_EXTENDED_ERROR;
}

// The cases are the numbers MapCurlError can give for a refused certificate. A new result in
// kTrustTable needs its case here, or Fail would not fold it into ERROR_INTERNET_SEC_CERT_ERRORS
// when the error mask asks for that.
bool IsCertError(DWORD e) {
  switch (e) {
    case ERROR_INTERNET_SEC_CERT_DATE_INVALID:
    case ERROR_INTERNET_SEC_CERT_CN_INVALID:
    case ERROR_INTERNET_INVALID_CA:
    case ERROR_INTERNET_SEC_INVALID_CERT:
    case ERROR_INTERNET_SEC_CERT_REVOKED:
      return true;
    default:
      return false;
  }
}

// Copying through c_str stops at the first zero: a request's errorText is a buffer of
// CURL_ERROR_SIZE bytes, and the padding after the message would otherwise count in size().
void SetExtendedErrorText(const std::string& text) { t_extended = text.c_str(); }

}  // namespace q9inet

BOOL InternetGetLastResponseInfoA(DWORD* lpdwError, LPSTR lpszBuffer, DWORD* lpdwBufferLength) {
  if (!lpdwError || !lpdwBufferLength) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string& t = q9inet::t_extended;
  *lpdwError = 0;
  // For "no data for 30000 ms", 20 characters, a null or short buffer gets 21 back, terminator
  // included; success reports 20.
  if (!lpszBuffer || *lpdwBufferLength < t.size() + 1) {
    *lpdwBufferLength = static_cast<DWORD>(t.size() + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(lpszBuffer, t.c_str(), t.size() + 1);
  *lpdwBufferLength = static_cast<DWORD>(t.size());
  return TRUE;
}
