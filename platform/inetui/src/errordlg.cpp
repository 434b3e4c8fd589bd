/*
 * Decides whether a request's outcome needs the user and, if so, passes it to the function the
 * program installed. InternetErrorDlg first settles which error counts, then whether a prompt can
 * deal with it, then whether there is an owner to ask; the installed function gives the final
 * answer. One mutex guards that shared function.
 */
#include "inetui/errordlg.h"

#include <mutex>

namespace {

std::mutex g_mu;
inetui::Prompt g_prompt;

bool IsPromptError(DWORD e) {
  switch (e) {
    case ERROR_INTERNET_INCORRECT_PASSWORD:
    case ERROR_INTERNET_HTTP_TO_HTTPS_ON_REDIR:
    case ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR:
      return true;
    default:
      return inetui::IsCertificateError(e);
  }
}

}  // namespace

namespace inetui {

bool IsCertificateError(DWORD e) {
  switch (e) {
    case ERROR_INTERNET_SEC_CERT_DATE_INVALID:
    case ERROR_INTERNET_SEC_CERT_CN_INVALID:
    case ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED:
    case ERROR_INTERNET_INVALID_CA:
    case ERROR_INTERNET_SEC_CERT_ERRORS:
    case ERROR_INTERNET_SEC_CERT_NO_REV:
    case ERROR_INTERNET_SEC_CERT_REV_FAILED:
    case ERROR_INTERNET_SEC_INVALID_CERT:
    case ERROR_INTERNET_SEC_CERT_REVOKED:
      return true;
    default:
      return false;
  }
}

void SetInternetErrorUi(Prompt prompt) {
  std::lock_guard<std::mutex> l(g_mu);
  g_prompt = std::move(prompt);
}

}  // namespace inetui

DWORD InternetErrorDlg(HWND hWnd, HINTERNET hRequest, DWORD dwError, DWORD dwFlags, LPVOID* lppvData) {
  if (lppvData) *lppvData = nullptr;
  DWORD error = dwError;
  if (error == ERROR_SUCCESS && (dwFlags & FLAGS_ERROR_UI_FILTER_FOR_ERRORS)) {
    // Nothing failed: an answer that asks for credentials is the only reason to prompt.
    DWORD status = 0, len = sizeof status;
    if (hRequest && HttpQueryInfoA(hRequest, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &len, nullptr) &&
        (status == 401 || status == 407))
      error = ERROR_INTERNET_INCORRECT_PASSWORD;
    else
      return ERROR_SUCCESS;
  }
  // This comes before the owner check, so a silent caller also gets ERROR_SUCCESS for an error
  // that no prompt handles.
  if (!IsPromptError(error)) return ERROR_SUCCESS;
  // Nobody to ask: decline, never accept on the user's behalf.
  if (!hWnd || hWnd == HWND_SILENT || (dwFlags & FLAGS_ERROR_UI_FLAGS_NO_UI)) return ERROR_CANCELLED;
  inetui::Prompt prompt;
  {
    // Copied under the lock but called after its release: a prompt may stay open for long, and one
    // that calls SetInternetErrorUi would otherwise block on this mutex.
    std::lock_guard<std::mutex> l(g_mu);
    prompt = g_prompt;
  }
  if (!prompt) return ERROR_CANCELLED;
  return prompt(hWnd, hRequest, error, dwFlags);
}
