// The client site a host gives a control: its container's moniker names the
// hosting page by its address (the display name); its services, when the host
// gives them, lead to the hosting browser program. q9vpn's hosting bridge, the
// probe and the tests give a control this site.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "PropertyBag.h"
#include "com/urlmon.h"
#include "webview/ole.h"

// The moniker a client site names its container by (IMoniker): only its display name is used.
constexpr DWORD OLEGETMONIKER_TEMPFORUSER = 3;
constexpr DWORD OLEWHICHMK_CONTAINER = 1;

// A site whose container moniker's display name is 'pageUrl', with one reference.
HRESULT CreateHostingSite(const char16_t* pageUrl, IOleClientSite** site);
// The same, its services those of the hosting browser program ('browser', may
// be null: then it offers none); the site holds a reference to it.
HRESULT CreateHostingSite(const char16_t* pageUrl, IServiceProvider* browser, IOleClientSite** site);

// The page's parameters as the bag the control loads: each name with a text value.
HRESULT CreateParameterBag(const std::vector<std::pair<std::u16string, std::u16string>>& parameters,
                           CPropertyBag2Ex** bag);
