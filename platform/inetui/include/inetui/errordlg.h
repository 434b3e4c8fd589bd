// The prompt of the internet layer for a request that needs the user:
// certificate problems, a client certificate, server or proxy credentials.
// A program with a user interface installs the prompt with SetInternetErrorUi;
// without one, or without an owner window, nothing is ever accepted on the
// user's behalf: the call answers ERROR_CANCELLED.
#pragma once

#include <functional>

#include "msg/window.h"
#include "wininet/wininet.h"

// The prompt for server or proxy credentials.
constexpr DWORD ERROR_INTERNET_INCORRECT_PASSWORD = 12014;

constexpr DWORD FLAGS_ERROR_UI_FILTER_FOR_ERRORS = 0x01;
constexpr DWORD FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS = 0x02;
constexpr DWORD FLAGS_ERROR_UI_FLAGS_GENERATE_DATA = 0x04;
constexpr DWORD FLAGS_ERROR_UI_FLAGS_NO_UI = 0x08;

// The window of "no owner, no dialog" (a silent caller).
inline HWND const HWND_SILENT = reinterpret_cast<HWND>(static_cast<std::intptr_t>(-1));

// Answers ERROR_SUCCESS (the request's options were changed as the user chose,
// or there was nothing to ask), ERROR_INTERNET_FORCE_RETRY (send the request
// again, e.g. with the credentials the user entered) or ERROR_CANCELLED.
// With FLAGS_ERROR_UI_FILTER_FOR_ERRORS and error 0 the request's answer is
// examined: a 401 or 407 is a credentials prompt.
DWORD InternetErrorDlg(HWND hWnd, HINTERNET hRequest, DWORD dwError, DWORD dwFlags, LPVOID* lppvData);

namespace inetui {

// What the program's prompt is asked: the owner window, the request, the error
// (12044 client certificate, 12045/12055/... certificate problems, or 401/407
// as ERROR_INTERNET_INCORRECT_PASSWORD for credentials) and the flags. It
// answers as InternetErrorDlg does, after setting the request's options
// (INTERNET_OPTION_SECURITY_FLAGS, INTERNET_OPTION_PROXY_USERNAME, ...).
using Prompt = std::function<DWORD(HWND owner, HINTERNET request, DWORD error, DWORD flags)>;

// Installs the process's prompt (an empty function removes it).
void SetInternetErrorUi(Prompt prompt);

// The errors of a server certificate problem or a missing client certificate.
bool IsCertificateError(DWORD e);

}  // namespace inetui
