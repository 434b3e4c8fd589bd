// Server texts as users and profiles write them ("gw.example.com",
// "http://gw:8080/portal") taken apart and put together again.
#pragma once

#include <cstdint>

#include "m_strings.h"

// A text without "://" is read as https. Splits into host (an IPv6 address
// keeps its brackets), port (the scheme's default when none is given), scheme
// name ("http", "https", "ftp" or "file") and path (the request target, "/"
// when empty). False, outputs unchanged, for any other scheme or a text that
// is no URL.
bool SplitURL(const CString& server, CString& host, std::uint32_t& port, CString& scheme, CString& path);

// The scheme and "://" when a scheme is given, the host, ":" and the port
// unless it is 443, then the path when one is given.
CString ComposeURL(const CString& host, std::uint32_t port, const char* scheme, const char* path);
