// A small WinINet-shaped HTTP(S) client over libcurl: session, connection and
// request handles, options, headers, streamed bodies, proxies, redirects,
// time-outs, a per-user cookie store shared between processes, and the classic
// ERROR_INTERNET_* numbers. Only what the suite calls is here.
#pragma once

#include <cstdint>

#include "win/types.h"

using HINTERNET = void*;
using INTERNET_PORT = WORD;
using INTERNET_STATUS_CALLBACK = void (*)(HINTERNET hInternet, DWORD_PTR dwContext, DWORD dwInternetStatus,
                                          LPVOID lpvStatusInformation, DWORD dwStatusInformationLength);

// Access types of InternetOpen.
constexpr DWORD INTERNET_OPEN_TYPE_PRECONFIG = 0;  // the user's settings: http_proxy/https_proxy/no_proxy here
constexpr DWORD INTERNET_OPEN_TYPE_DIRECT = 1;
constexpr DWORD INTERNET_OPEN_TYPE_PROXY = 3;

constexpr INTERNET_PORT INTERNET_INVALID_PORT_NUMBER = 0;
constexpr INTERNET_PORT INTERNET_DEFAULT_HTTP_PORT = 80;
constexpr INTERNET_PORT INTERNET_DEFAULT_HTTPS_PORT = 443;
constexpr DWORD INTERNET_SERVICE_HTTP = 3;

// Request flags (HttpOpenRequest, InternetOpenUrl).
constexpr DWORD INTERNET_FLAG_RELOAD = 0x80000000u;
constexpr DWORD INTERNET_FLAG_NO_CACHE_WRITE = 0x04000000u;
constexpr DWORD INTERNET_FLAG_SECURE = 0x00800000u;
// A request whose answer came whole leaves its connection open for the next
// one to the same server (same proxy, security flags, client certificate and
// user names), process-wide, for up to a minute.
constexpr DWORD INTERNET_FLAG_KEEP_CONNECTION = 0x00400000u;
constexpr DWORD INTERNET_FLAG_NO_AUTO_REDIRECT = 0x00200000u;
constexpr DWORD INTERNET_FLAG_NO_COOKIES = 0x00080000u;
constexpr DWORD INTERNET_FLAG_NO_AUTH = 0x00040000u;
constexpr DWORD INTERNET_FLAG_CACHE_IF_NET_FAIL = 0x00010000u;
constexpr DWORD INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTP = 0x00008000u;
constexpr DWORD INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTPS = 0x00004000u;
constexpr DWORD INTERNET_FLAG_IGNORE_CERT_DATE_INVALID = 0x00002000u;
constexpr DWORD INTERNET_FLAG_IGNORE_CERT_CN_INVALID = 0x00001000u;
constexpr DWORD INTERNET_FLAG_NO_UI = 0x00000200u;
constexpr DWORD INTERNET_FLAG_PRAGMA_NOCACHE = 0x00000100u;

// Security flags (INTERNET_OPTION_SECURITY_FLAGS).
constexpr DWORD SECURITY_FLAG_SECURE = 0x00000001u;
constexpr DWORD SECURITY_FLAG_IGNORE_REDIRECT_TO_HTTPS = INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTPS;
constexpr DWORD SECURITY_FLAG_IGNORE_REDIRECT_TO_HTTP = INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTP;

// Options.
constexpr DWORD INTERNET_OPTION_CONNECT_TIMEOUT = 2;
constexpr DWORD INTERNET_OPTION_SEND_TIMEOUT = 5;
constexpr DWORD INTERNET_OPTION_RECEIVE_TIMEOUT = 6;
constexpr DWORD INTERNET_OPTION_HANDLE_TYPE = 9;
constexpr DWORD INTERNET_OPTION_USERNAME = 28;
constexpr DWORD INTERNET_OPTION_PASSWORD = 29;
constexpr DWORD INTERNET_OPTION_SECURITY_FLAGS = 31;
constexpr DWORD INTERNET_OPTION_URL = 34;
constexpr DWORD INTERNET_OPTION_PROXY = 38;
constexpr DWORD INTERNET_OPTION_USER_AGENT = 41;
constexpr DWORD INTERNET_OPTION_END_BROWSER_SESSION = 42;  // session cookies and kept connections end
constexpr DWORD INTERNET_OPTION_PROXY_USERNAME = 43;
constexpr DWORD INTERNET_OPTION_PROXY_PASSWORD = 44;
constexpr DWORD INTERNET_OPTION_ERROR_MASK = 62;
// The client certificate a request presents when its server asks for one: the
// buffer is the certificate context itself (PCCERT_CONTEXT of the crypt layer,
// its private key with it), or null for "present none". The request keeps its
// own reference. Until it is set, a server that asks fails the request with
// ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED.
constexpr DWORD INTERNET_OPTION_CLIENT_CERT_CONTEXT = 84;

constexpr DWORD INTERNET_ERROR_MASK_COMBINED_SEC_CERT = 0x2;

// Handle types (INTERNET_OPTION_HANDLE_TYPE).
constexpr DWORD INTERNET_HANDLE_TYPE_INTERNET = 1;
constexpr DWORD INTERNET_HANDLE_TYPE_CONNECT_HTTP = 3;
constexpr DWORD INTERNET_HANDLE_TYPE_HTTP_REQUEST = 13;

struct INTERNET_PROXY_INFO {
  DWORD dwAccessType;
  LPCSTR lpszProxy;
  LPCSTR lpszProxyBypass;
};

// HttpQueryInfo.
constexpr DWORD HTTP_QUERY_CONTENT_TYPE = 1;
constexpr DWORD HTTP_QUERY_CONTENT_LENGTH = 5;
constexpr DWORD HTTP_QUERY_DATE = 9;
constexpr DWORD HTTP_QUERY_LAST_MODIFIED = 11;
constexpr DWORD HTTP_QUERY_VERSION = 18;
constexpr DWORD HTTP_QUERY_STATUS_CODE = 19;
constexpr DWORD HTTP_QUERY_STATUS_TEXT = 20;
constexpr DWORD HTTP_QUERY_RAW_HEADERS = 21;
constexpr DWORD HTTP_QUERY_RAW_HEADERS_CRLF = 22;
constexpr DWORD HTTP_QUERY_LOCATION = 33;
constexpr DWORD HTTP_QUERY_SET_COOKIE = 43;
constexpr DWORD HTTP_QUERY_CUSTOM = 65535;
constexpr DWORD HTTP_QUERY_FLAG_NUMBER = 0x20000000u;
constexpr DWORD HTTP_QUERY_MODIFIER_FLAGS_MASK = 0xF0000000u;

constexpr DWORD HTTP_ADDREQ_FLAG_ADD_IF_NEW = 0x10000000u;
constexpr DWORD HTTP_ADDREQ_FLAG_ADD = 0x20000000u;
constexpr DWORD HTTP_ADDREQ_FLAG_REPLACE = 0x80000000u;

// Status notifications (InternetSetStatusCallback).
constexpr DWORD INTERNET_STATUS_RESOLVING_NAME = 10;  // the name (text); only for a new connection
constexpr DWORD INTERNET_STATUS_NAME_RESOLVED = 11;   // the address it resolved to (text)
constexpr DWORD INTERNET_STATUS_CONNECTING_TO_SERVER = 20;  // the address (text)
constexpr DWORD INTERNET_STATUS_CONNECTED_TO_SERVER = 21;   // the address (text)
constexpr DWORD INTERNET_STATUS_SENDING_REQUEST = 30;
constexpr DWORD INTERNET_STATUS_REQUEST_SENT = 31;
constexpr DWORD INTERNET_STATUS_RECEIVING_RESPONSE = 40;
constexpr DWORD INTERNET_STATUS_RESPONSE_RECEIVED = 41;
constexpr DWORD INTERNET_STATUS_HANDLE_CLOSING = 70;
constexpr DWORD INTERNET_STATUS_DETECTING_PROXY = 80;
constexpr DWORD INTERNET_STATUS_REQUEST_COMPLETE = 100;
constexpr DWORD INTERNET_STATUS_REDIRECT = 110;
#define INTERNET_INVALID_STATUS_CALLBACK (reinterpret_cast<INTERNET_STATUS_CALLBACK>(static_cast<intptr_t>(-1)))

// URL splitting.
enum INTERNET_SCHEME : int {
  INTERNET_SCHEME_UNKNOWN = -1,
  INTERNET_SCHEME_DEFAULT = 0,
  INTERNET_SCHEME_FTP = 1,
  INTERNET_SCHEME_HTTP = 3,
  INTERNET_SCHEME_HTTPS = 4,
  INTERNET_SCHEME_FILE = 5,
  INTERNET_SCHEME_JAVASCRIPT = 9,
};
constexpr DWORD ICU_ESCAPE = 0x80000000u;
constexpr DWORD ICU_DECODE = 0x10000000u;

// A field is wanted when its length is non-zero. With a buffer, the text is
// copied there (length in: buffer size; out: characters without the NUL). With
// a null buffer and a non-zero length, the field points into the URL text.
struct URL_COMPONENTSA {
  DWORD dwStructSize;
  LPSTR lpszScheme;
  DWORD dwSchemeLength;
  INTERNET_SCHEME nScheme;
  LPSTR lpszHostName;
  DWORD dwHostNameLength;
  INTERNET_PORT nPort;
  LPSTR lpszUserName;
  DWORD dwUserNameLength;
  LPSTR lpszPassword;
  DWORD dwPasswordLength;
  LPSTR lpszUrlPath;
  DWORD dwUrlPathLength;
  LPSTR lpszExtraInfo;
  DWORD dwExtraInfoLength;
};

// Error numbers. One table in wininet_errors.cpp maps the transport's failures
// onto these.
constexpr DWORD INTERNET_ERROR_BASE = 12000;
constexpr DWORD ERROR_INTERNET_OUT_OF_HANDLES = 12001;
constexpr DWORD ERROR_INTERNET_TIMEOUT = 12002;
constexpr DWORD ERROR_INTERNET_EXTENDED_ERROR = 12003;
constexpr DWORD ERROR_INTERNET_INTERNAL_ERROR = 12004;
constexpr DWORD ERROR_INTERNET_INVALID_URL = 12005;
constexpr DWORD ERROR_INTERNET_UNRECOGNIZED_SCHEME = 12006;
constexpr DWORD ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
constexpr DWORD ERROR_INTERNET_INVALID_OPTION = 12009;
constexpr DWORD ERROR_INTERNET_BAD_OPTION_LENGTH = 12010;
constexpr DWORD ERROR_INTERNET_OPTION_NOT_SETTABLE = 12011;
constexpr DWORD ERROR_INTERNET_LOGIN_FAILURE = 12015;
constexpr DWORD ERROR_INTERNET_INVALID_OPERATION = 12016;
constexpr DWORD ERROR_INTERNET_OPERATION_CANCELLED = 12017;
constexpr DWORD ERROR_INTERNET_INCORRECT_HANDLE_TYPE = 12018;
constexpr DWORD ERROR_INTERNET_INCORRECT_HANDLE_STATE = 12019;
constexpr DWORD ERROR_INTERNET_ITEM_NOT_FOUND = 12028;
constexpr DWORD ERROR_INTERNET_CANNOT_CONNECT = 12029;
constexpr DWORD ERROR_INTERNET_CONNECTION_ABORTED = 12030;
constexpr DWORD ERROR_INTERNET_CONNECTION_RESET = 12031;
constexpr DWORD ERROR_INTERNET_FORCE_RETRY = 12032;
constexpr DWORD ERROR_INTERNET_SEC_CERT_DATE_INVALID = 12037;
constexpr DWORD ERROR_INTERNET_SEC_CERT_CN_INVALID = 12038;
constexpr DWORD ERROR_INTERNET_HTTP_TO_HTTPS_ON_REDIR = 12039;
constexpr DWORD ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR = 12040;
constexpr DWORD ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED = 12044;
constexpr DWORD ERROR_INTERNET_CLIENT_AUTH_NOT_SETUP = 12046;
constexpr DWORD ERROR_INTERNET_INVALID_CA = 12045;
constexpr DWORD ERROR_INTERNET_SEC_CERT_ERRORS = 12055;
constexpr DWORD ERROR_INTERNET_SEC_CERT_NO_REV = 12056;
constexpr DWORD ERROR_INTERNET_SEC_CERT_REV_FAILED = 12057;
constexpr DWORD ERROR_HTTP_HEADER_NOT_FOUND = 12150;
constexpr DWORD ERROR_HTTP_INVALID_SERVER_RESPONSE = 12152;
constexpr DWORD ERROR_HTTP_INVALID_HEADER = 12153;
constexpr DWORD ERROR_HTTP_INVALID_QUERY_REQUEST = 12154;
constexpr DWORD ERROR_HTTP_HEADER_ALREADY_EXISTS = 12155;
constexpr DWORD ERROR_HTTP_REDIRECT_FAILED = 12156;
constexpr DWORD ERROR_INTERNET_SECURITY_CHANNEL_ERROR = 12157;
constexpr DWORD ERROR_INTERNET_PROXY_SERVER_UNREACHABLE = 12165;
constexpr DWORD ERROR_INTERNET_SEC_INVALID_CERT = 12169;
constexpr DWORD ERROR_INTERNET_SEC_CERT_REVOKED = 12170;
constexpr DWORD ERROR_INTERNET_DECODING_FAILED = 12175;

// Handles. Every call sets the thread's last error on failure.
HINTERNET InternetOpenA(LPCSTR lpszAgent, DWORD dwAccessType, LPCSTR lpszProxy, LPCSTR lpszProxyBypass,
                        DWORD dwFlags);
HINTERNET InternetConnectA(HINTERNET hInternet, LPCSTR lpszServerName, INTERNET_PORT nServerPort,
                           LPCSTR lpszUserName, LPCSTR lpszPassword, DWORD dwService, DWORD dwFlags,
                           DWORD_PTR dwContext);
HINTERNET HttpOpenRequestA(HINTERNET hConnect, LPCSTR lpszVerb, LPCSTR lpszObjectName, LPCSTR lpszVersion,
                           LPCSTR lpszReferrer, LPCSTR* lplpszAcceptTypes, DWORD dwFlags, DWORD_PTR dwContext);
// Closing a handle closes its children too and makes a call blocked on any of
// them return with ERROR_INTERNET_OPERATION_CANCELLED; safe from any thread.
BOOL InternetCloseHandle(HINTERNET hInternet);

BOOL HttpAddRequestHeadersA(HINTERNET hRequest, LPCSTR lpszHeaders, DWORD dwHeadersLength, DWORD dwModifiers);
// Sends the request and returns once the final answer's headers are in (or on
// failure). The body is read afterwards with InternetReadFile.
BOOL HttpSendRequestA(HINTERNET hRequest, LPCSTR lpszHeaders, DWORD dwHeadersLength, LPVOID lpOptional,
                      DWORD dwOptionalLength);
BOOL HttpSendRequestW(HINTERNET hRequest, LPCWSTR lpszHeaders, DWORD dwHeadersLength, LPVOID lpOptional,
                      DWORD dwOptionalLength);

struct INTERNET_BUFFERSA {
  DWORD dwStructSize;
  INTERNET_BUFFERSA* Next;
  LPCSTR lpcszHeader;
  DWORD dwHeadersLength;
  DWORD dwHeadersTotal;
  LPVOID lpvBuffer;
  DWORD dwBufferLength;
  DWORD dwBufferTotal;
  DWORD dwOffsetLow;
  DWORD dwOffsetHigh;
};
// Body written in pieces: HttpSendRequestExA, InternetWriteFile..., HttpEndRequestA.
BOOL HttpSendRequestExA(HINTERNET hRequest, INTERNET_BUFFERSA* lpBuffersIn, INTERNET_BUFFERSA* lpBuffersOut,
                        DWORD dwFlags, DWORD_PTR dwContext);
BOOL InternetWriteFile(HINTERNET hFile, LPCVOID lpBuffer, DWORD dwNumberOfBytesToWrite,
                       DWORD* lpdwNumberOfBytesWritten);
BOOL HttpEndRequestA(HINTERNET hRequest, INTERNET_BUFFERSA* lpBuffersOut, DWORD dwFlags, DWORD_PTR dwContext);

BOOL HttpQueryInfoA(HINTERNET hRequest, DWORD dwInfoLevel, LPVOID lpBuffer, DWORD* lpdwBufferLength,
                    DWORD* lpdwIndex);
BOOL InternetReadFile(HINTERNET hFile, LPVOID lpBuffer, DWORD dwNumberOfBytesToRead, DWORD* lpdwNumberOfBytesRead);
BOOL InternetQueryDataAvailable(HINTERNET hFile, DWORD* lpdwNumberOfBytesAvailable, DWORD dwFlags,
                                DWORD_PTR dwContext);

// hInternet null: process-wide settings (proxy, end of the browser session, and
// the connect, send and receive time-outs that new sessions start with).
BOOL InternetSetOptionA(HINTERNET hInternet, DWORD dwOption, LPVOID lpBuffer, DWORD dwBufferLength);
BOOL InternetQueryOptionA(HINTERNET hInternet, DWORD dwOption, LPVOID lpBuffer, DWORD* lpdwBufferLength);
INTERNET_STATUS_CALLBACK InternetSetStatusCallback(HINTERNET hInternet, INTERNET_STATUS_CALLBACK lpfnInternetCallback);

// GET of a whole URL in one call (headers may be null); returns a request handle.
HINTERNET InternetOpenUrlA(HINTERNET hInternet, LPCSTR lpszUrl, LPCSTR lpszHeaders, DWORD dwHeadersLength,
                           DWORD dwFlags, DWORD_PTR dwContext);
BOOL InternetCrackUrlA(LPCSTR lpszUrl, DWORD dwUrlLength, DWORD dwFlags, URL_COMPONENTSA* lpUrlComponents);
// The address a reference (absolute, "//host/..", "/path", "path", "?query")
// leads to from a base address (RFC 3986 resolution, dot segments removed).
// lpdwBufferLength: in, the buffer's size; out, the length without the NUL, or
// the size needed (with ERROR_INSUFFICIENT_BUFFER; a null buffer asks for it).
BOOL InternetCombineUrlA(LPCSTR lpszBaseUrl, LPCSTR lpszRelativeUrl, LPSTR lpszBuffer, DWORD* lpdwBufferLength,
                         DWORD dwFlags);
// Text of the last extended error of this thread (ERROR_INTERNET_EXTENDED_ERROR): the transport's message.
BOOL InternetGetLastResponseInfoA(DWORD* lpdwError, LPSTR lpszBuffer, DWORD* lpdwBufferLength);

// The cookie store: persistent cookies live in one file per user (mode 0600,
// under $XDG_DATA_HOME/q9 or ~/.local/share/q9, or $Q9_COOKIE_FILE), shared by
// every process under a file lock; session cookies live for the process.
// lpszCookieName may be null when lpszCookieData is "name=value[; attributes]".
BOOL InternetSetCookieA(LPCSTR lpszUrl, LPCSTR lpszCookieName, LPCSTR lpszCookieData);
// "name=value; name2=value2" of every cookie that a request to the URL would send.
BOOL InternetGetCookieA(LPCSTR lpszUrl, LPCSTR lpszCookieName, LPSTR lpszCookieData, DWORD* lpdwSize);

// The cookies that scripts may not see ("HttpOnly"): InternetGetCookieExA
// leaves them out unless the flag asks for them, and InternetSetCookieExA sets
// a cookie with that mark only with the flag (a "; HttpOnly" attribute without
// it is refused with ERROR_INTERNET_INVALID_OPERATION).
constexpr DWORD INTERNET_COOKIE_HTTPONLY = 0x00002000u;
BOOL InternetGetCookieExA(LPCSTR lpszUrl, LPCSTR lpszCookieName, LPSTR lpszCookieData, DWORD* lpdwSize,
                          DWORD dwFlags, LPVOID lpReserved);
BOOL InternetSetCookieExA(LPCSTR lpszUrl, LPCSTR lpszCookieName, LPCSTR lpszCookieData, DWORD dwFlags,
                          DWORD_PTR dwReserved);

// Cookies as records, every field apart (all texts UTF-16). The flags of a
// record: INTERNET_COOKIE_IS_SECURE (sent over https only),
// INTERNET_COOKIE_IS_SESSION (no expiry: it lives for the browser session),
// INTERNET_COOKIE_HTTPONLY (scripts may not see it), INTERNET_COOKIE_HOST_ONLY
// (for the domain's own host only; a domain of a leading dot covers the hosts
// under it too).
constexpr DWORD INTERNET_COOKIE_IS_SECURE = 0x00000001u;
constexpr DWORD INTERNET_COOKIE_IS_SESSION = 0x00000002u;
constexpr DWORD INTERNET_COOKIE_NON_SCRIPT = 0x00001000u;
constexpr DWORD INTERNET_COOKIE_HOST_ONLY = 0x00004000u;
struct INTERNET_COOKIE2 {
  LPWSTR pwszName;
  LPWSTR pwszValue;
  LPWSTR pwszDomain;
  LPWSTR pwszPath;
  DWORD dwFlags;
  FILETIME ftExpires;  // Windows file time (100 ns since 1601) when fExpiresSet
  BOOL fExpiresSet;
};
// Every cookie that a request to the URL would carry (of that name only when
// one is given), in the store's order; with INTERNET_COOKIE_NON_SCRIPT the
// HttpOnly ones too. Answers a Windows error number (0: success, also for no
// cookies, with a count of 0); the array is freed with InternetFreeCookies.
DWORD InternetGetCookieEx2(LPCWSTR pcwszUrl, LPCWSTR pcwszCookieName, DWORD dwFlags, INTERNET_COOKIE2** ppCookies,
                           DWORD* pdwCookieCount);
// Stores the record for the URL: its domain must be the URL's host or a
// domain above it (a leading dot of the URL's host is left aside); no domain
// means the URL's host. An HttpOnly record needs INTERNET_COOKIE_NON_SCRIPT
// (else ERROR_INTERNET_INVALID_OPERATION); an expiry in the past deletes the
// cookie. The P3P policy is not looked at. *pdwCookieState (when given) is 1
// for a stored cookie. Answers a Windows error number (0: success).
DWORD InternetSetCookieEx2(LPCWSTR pcwszUrl, const INTERNET_COOKIE2* pCookie, LPCWSTR pcwszP3PPolicy, DWORD dwFlags,
                           DWORD* pdwCookieState);
void InternetFreeCookies(INTERNET_COOKIE2* pCookies, DWORD dwCookieCount);
