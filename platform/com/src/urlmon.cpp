/*
 * Keeps one user-agent string for the whole process behind a mutex; the getter copies it out and
 * the setter replaces it.
 */
#include "com/urlmon.h"

#include <cstring>
#include <mutex>
#include <string>

namespace {
std::mutex g_optionsLock;
std::string g_userAgent = "Mozilla/5.0 (X11; Linux x86_64)";
}  // namespace

HRESULT UrlMkGetSessionOption(DWORD option, void* buffer, DWORD bufferLength, DWORD* length, DWORD) {
  if (option != URLMON_OPTION_USERAGENT || !length) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(g_optionsLock);
  // Counts the terminating null, and is reported even without a buffer, so a caller can ask first.
  DWORD need = static_cast<DWORD>(g_userAgent.size() + 1);
  *length = need;
  if (!buffer || bufferLength < need) return E_OUTOFMEMORY;
  std::memcpy(buffer, g_userAgent.c_str(), need);
  return S_OK;
}

HRESULT UrlMkSetSessionOption(DWORD option, const void* buffer, DWORD length, DWORD) {
  if (option != URLMON_OPTION_USERAGENT || (!buffer && length)) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(g_optionsLock);
  const char* text = static_cast<const char*>(buffer);
  // strnlen stops at length, so the text need not be null-terminated.
  g_userAgent.assign(text ? text : "", text ? strnlen(text, length) : 0);
  return S_OK;
}
