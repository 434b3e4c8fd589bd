/*
 * Finds the row for a component's class identifier, letter case aside, in a fixed table of
 * standalone programs; an identifier without a row raises an exception with code -1.
 */
#include "ComponentsData.h"

#include "m_exception.h"

namespace {

const StandaloneComponent kStandaloneComponents[] = {
    {"{D4EA65D0-03D7-4684-9F85-58A628518867}", "q9epi", "q9InspectionHost.cab", "Endpoint inspection module"},
    {"{309D6B79-965E-4A32-9AE4-45508201E2BD}", "q9vpn", "zrxshost.cab", "VPN module"},
};

}  // namespace

const StandaloneComponent& GetStandaloneComponentByGUID(const CString& clsid) {
  for (const StandaloneComponent& row : kStandaloneComponents)
    if (clsid.CompareNoCase(row.clsid) == 0) return row;
  Q9_THROW(-1, "GetStandaloneComponentByGUID", "Fialed to find component by GUID:" + clsid);
}
