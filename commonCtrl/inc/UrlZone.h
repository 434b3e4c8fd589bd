// URL security-zone checks: whether a URL lies in a zone, and the zone's
// policy for presenting client certificates.
#pragma once

#include "com/unknown.h"
#include "m_strings.h"
#include "urlzone/security_manager.h"

// Whether the URL lies in the zone (0 Local Machine ... 4 Restricted Sites).
// A URL that cannot be mapped (longer than 5120 characters, or no URL) counts
// as a Restricted Sites URL. Never throws.
bool isURLInZone(const CString& url, DWORD zone);

// Whether a browser hosts the object (its site, or its client site, leads
// to the top-level browser and that browser's web browser object). False
// for an object that is not sited, without an error line, and after any
// failure, with one. Never throws; the object is not released.
bool isInsideBrowser(IUnknown* object);

// The policy of the URL's zone for URLACTION_CLIENT_CERT_PROMPT (0 allow
// without a prompt, 1 query, 3 disallow); 0xFFFFFFFF when none could be read.
DWORD checkURLActionFlag(const CString& url);

// Adds the URL to the user's Trusted Sites zone (a pattern of the zone map),
// or with a_bMachine to the machine's, which every user's check reads; false,
// after the error line, when the mapping cannot be written (a pattern already
// mapped to another zone included).
bool addToTrustedSite(const CString& url, bool a_bMachine = false);
