// The client site a host gives the control: its container's moniker names the
// hosting page by its address (the display name). q9vpn's hosting bridge, the
// probe and the tests give a control this site.
#pragma once

#include "ZRKelphost.h"

// A site whose container moniker's display name is 'pageUrl', with one reference.
HRESULT CreateHostingSite(const char16_t* pageUrl, IOleClientSite** site);

// The page's parameters as the bag the control loads: each name with a text value.
HRESULT CreateParameterBag(const std::vector<std::pair<std::u16string, std::u16string>>& parameters,
                           CPropertyBag2Ex** bag);
