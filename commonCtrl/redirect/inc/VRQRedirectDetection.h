// Redirect and SAML detection: stateless decisions about where the embedded
// browser is going, and the probe that asks a server whether it is a gateway
// of this product line.
#pragma once

#include "m_strings.h"

namespace q9 {
namespace VRQRedirectDetection {

// True when the server answered /pre/config.php?version=2.0 with the
// pre-configuration header; the answer's body goes to 'response' (replaced
// even when empty). Blocks while the request runs; never throws.
bool isVRQ(const CString& url, CString& response);

// True when the navigation from 'previous' to 'url' may lead to another
// gateway: not a script URL, not https to http, another host, no SAML message.
bool isPotentialRedirect(const CString& url, const CString& previous, const CString& postData);

// True when the URL text (path and query) or the post data holds a SAML
// protocol message (SAMLRequest, SAMLResponse, SAMLart).
bool isSAMLUrl(const CString& url, const CString& postData);

// The three markers of the pre-configuration document, in order, in any case.
bool hasPreConfigHeader(const CString& body);

}  // namespace VRQRedirectDetection
}  // namespace q9
