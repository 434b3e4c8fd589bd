// The built-in table of the maker's downloadable components and their files,
// with its lookups and the groups whose updates the administrator can turn off.
#include <strings.h>

#include "m_sync.h"
#include "zrSmartUpdateEx.h"

// Class identifiers compare byte for byte, so the letter case each is written
// in belongs to the table (two rows use lower-case digits on purpose).
const ComponentTableRow g_ComponentTable[kComponentTableRows] = {
    /*  0 */ {1, 1, "API", "q9qnapi.dll", "{752D7011-9A53-497A-B6AF-5FE05EA9E620}", "ClientAPI", nullptr},
    /*  1 */ {1, 1, "API", "scew_uls.dll", nullptr, nullptr, "{752D7011-9A53-497A-B6AF-5FE05EA9E620}"},
    /*  2 */ {1, 2, "VPN", "zrxdialer.dll", "{73AB4876-7734-47C1-87FD-E805EC99108D}", "VPN Manager", nullptr},
    /*  3 */ {1, 2, "VPN", "zrsetvpn.exe", nullptr, nullptr, "{73AB4876-7734-47C1-87FD-E805EC99108D}"},
    /*  4 */ {1, 2, "VPN", "pemmrick.dll", nullptr, nullptr, "{73AB4876-7734-47C1-87FD-E805EC99108D}"},
    /*  5 */ {1, 2, "VPN", "zrxdialerres.dll", nullptr, nullptr, "{73AB4876-7734-47C1-87FD-E805EC99108D}"},
    /*  6 */ {1, 2, "VPN", "scew_uls.dll", nullptr, nullptr, "{73AB4876-7734-47C1-87FD-E805EC99108D}"},
    /*  7 */ {1, 3, "Kelphost", "zrKelphost.dll", "{309D6B79-965E-4A32-9AE4-45508201E2BD}", "Kelphost Class", nullptr},
    /*  8 */ {1, 3, "Kelphost", "q9LogViewer.exe", nullptr, nullptr, "{309D6B79-965E-4A32-9AE4-45508201E2BD}"},
    /*  9 */ {1, 3, "Kelphost", "q9vpn.exe", nullptr, nullptr, "{309D6B79-965E-4A32-9AE4-45508201E2BD}"},
    /* 10 */ {1, 4, "Host", "zrxhost.dll", "{79CB9E86-830C-41C2-8DCC-69292F45E678}", "Host Control", nullptr},
    /* 11 */ {1, 4, "Host", "Q9ElHelper.dll", "{2FA91425-CB00-4853-9D2C-67EDA13FFE79}", nullptr, nullptr},
    /* 12 */ {1, 4, "Host", "Q9ElHelper64.dll", nullptr, nullptr, "{244CAF9C-4DAB-4481-B253-EDC618187993}"},
    /* 13 */ {1, 4, "Host", "Q9ElHelper.exe", "{244CAF9C-4DAB-4481-B253-EDC618187993}", nullptr, nullptr},
    /* 14 */ {1, 4, "Host", "zrxhostres.dll", nullptr, nullptr, "{79CB9E86-830C-41C2-8DCC-69292F45E678}"},
    /* 15 */ {1, 5, "Fennory", "Fennory.dll", Q9_INSTALLER_CONTROL_CLSID, "Auto Update", nullptr},
    /* 16 */ {1, 5, "Fennory", "Fennory.dll", "{986e86cb-0ab8-4B67-A26B-7F62B1852F27}", "Auto Update", nullptr},
    /* 17 */ {1, 5, "Fennory", "q9instd.exe", nullptr, nullptr, "{73F778AA-F6FA-4DB8-A56A-BD72FB710734}"},
    /* 18 */ {1, 5, "Fennory", "Q9InstH.exe", "{73F778AA-F6FA-4DB8-A56A-BD72FB710734}", nullptr, nullptr},
    /* 19 */ {1, 5, "Fennory", "Q9InstP.dll", "{A66B0D38-9D95-447E-BD29-9753A7677796}", nullptr, nullptr},
    /* 20 */ {1, 5, "Fennory", "q9unistall.exe", nullptr, nullptr, Q9_INSTALLER_CONTROL_CLSID},
    /* 21 */ {1, 5, "Fennory", "zregsvr.exe", nullptr, nullptr, Q9_INSTALLER_CONTROL_CLSID},
    /* 22 */ {1, 6, "Calvaret", "q9InspectionHost.dll", "{D4EA65D0-03D7-4684-9F85-58A628518867}", "Policy Agent Host Class", nullptr},
    /* 23 */ {1, 6, "Calvaret", "sablowe.exe", nullptr, nullptr, "{D4EA65D0-03D7-4684-9F85-58A628518867}"},
    /* 24 */ {1, 6, "Calvaret", "Q9PolicyServer.exe", "{09208A65-0F3E-4DD3-902B-938B8743FEB6}", nullptr, nullptr},
    /* 25 */ {1, 6, "Calvaret", "Q9epi.exe", nullptr, nullptr, "{D4EA65D0-03D7-4684-9F85-58A628518867}"},
    /* 26 */ {1, 7, "Terminal", "zrTarnwick.dll", "{99809225-3DEF-4A38-A12B-2B8F30B17D0B}", "SSL Tunnel", nullptr},
    /* 27 */ {1, 7, "Terminal", "mobrent.dll", nullptr, nullptr, "{99809225-3DEF-4A38-A12B-2B8F30B17D0B}"},
    /* 28 */ {1, 8, "Ostrivel", "Ostrivel.exe", nullptr, nullptr, "{5387F613-76C4-48AE-8732-1CC007B37E14}"},
    /* 29 */ {1, 8, "Ostrivel", "OstrivelX.dll", "{5387F613-76C4-48AE-8732-1CC007B37E14}", "Dynamic Application Tunnel Control", nullptr},
    /* 30 */ {1, 9, "Velcrest", "hollivar.dll", "{320094EA-D7A9-4DED-9749-1E2370C6A5B8}", "Virtual Sandbox Class", nullptr},
    /* 31 */ {1, 9, "Velcrest", "trennick.dll", nullptr, nullptr, "{320094EA-D7A9-4DED-9749-1E2370C6A5B8}"},
    /* 32 */ {1, 9, "Velcrest", "q9Hook64.dll", nullptr, nullptr, "{320094EA-D7A9-4DED-9749-1E2370C6A5B8}"},
    /* 33 */ {1, 9, "Velcrest", "detoured.dll", nullptr, nullptr, "{320094EA-D7A9-4DED-9749-1E2370C6A5B8}"},
    /* 34 */ {1, 9, "Velcrest", "q9_sandbox_desktop.exe", nullptr, nullptr, "{320094EA-D7A9-4DED-9749-1E2370C6A5B8}"},
    /* 35 */ {1, 9, "Velcrest", "q9Sandbox64.exe", nullptr, nullptr, "{320094EA-D7A9-4DED-9749-1E2370C6A5B8}"},
    /* 36 */ {1, 9, "Velcrest", "q9_mini_browser.exe", "{4B4D8474-A3EA-484D-BBD0-334684E55160}", nullptr, "{320094EA-D7A9-4DED-9749-1E2370C6A5B8}"},
    /* 37 */ {1, 10, "Lorquin", "lorquin.dll", "{15C1D2DF-A996-4AEF-812D-0EA67FF12229}", "Halbrook OS Policy Agent", nullptr},
    /* 38 */ {1, 10, "Lorquin", "lorquin.dll", "{6822A6B2-4735-4F1C-A7A1-149075139237}", "Halbrook File Policy Agent", nullptr},
    /* 39 */ {1, 10, "Lorquin", "lorquin.dll", "{EE82EC3F-FEE5-45B2-8D1F-E1DAFF666589}", "Halbrook IE Policy Agent", nullptr},
    /* 40 */ {1, 10, "Lorquin", "lorquin.dll", "{4105CCA7-B533-42FC-954C-D2AAD7185DDA}", "Halbrook Processes Policy Agent", nullptr},
    /* 41 */ {1, 10, "Lorquin", "lorquin.dll", "{834C687A-3ACB-4266-820B-A2C250B601FC}", "Halbrook Registry Policy Agent", nullptr},
    /* 42 */ {1, 10, "Lorquin", "Q9Win32CheckHelper.dll", "{902A174F-11FA-4AC0-879D-D25A49FE85B0}", nullptr, nullptr},
    /* 43 */ {1, 10, "Lorquin", "Q9Win32CheckHelper.exe", "{1B98FBE4-6680-4A11-9BA1-192EC42B7170}", nullptr, nullptr},
    /* 44 */ {1, 11, "Quillary", "quillary.dll", "{111B8AAA-62F2-4D1A-8A78-9CB3D8B9B45C}", "Quillary", nullptr},
    /* 45 */ {1, 11, "Quillary", "quillary.exe", nullptr, nullptr, "{111B8AAA-62F2-4D1A-8A78-9CB3D8B9B45C}"},
    /* 46 */ {1, 12, "Dovanel", "q9certchk.dll", "{AF5570EE-D8E9-4B15-8452-EF05F542441D}", "Certificate Checker", nullptr},
    /* 47 */ {1, 12, "Dovanel", "Q9CertHelper.dll", "{ED52A241-35B0-4A54-B6A8-0BDF0023B682}", nullptr, nullptr},
    /* 48 */ {1, 12, "Dovanel", "Q9CertHelper.exe", "{601E5B45-7851-4608-8D65-0372E90794DF}", nullptr, nullptr},
    /* 49 */ {0, 13, "Microsoft RDP Client", "msrdp.ocx", "{6b77730f-65bd-4acb-b57a-6a1dfaf8cda9}", nullptr, nullptr},
    /* 50 */ {0, 13, "Microsoft RDP Client", "mstscax.dll", "{32D03FDD-A123-4501-90F5-380E12B2A414}", nullptr, nullptr},
    /* 51 */ {1, 14, "VNC Client", "tessavox.dll", "{563E9BED-4510-4358-ACC6-D8F2C74C7CCF}", nullptr, nullptr},
    /* 52 */ {1, 15, "5250 Terminal", "zr5250x.dll", "{03E0D681-5524-44F1-8FAB-6F3E164F1513}", "5250 Terminal emulator", nullptr},
    /* 53 */ {1, 16, "Zorvane Component Installer", "Q9InstallerService.exe", nullptr, nullptr, nullptr},
    /* 54 */ {1, 18, "OPSWAT Integration Libraries", "CAntiVirusCOM.dll", "{EC3FBF4D-C20E-4164-A8F9-18D8F6CDB2F8}", "OPSWAT AntiViruses Class", nullptr},
    /* 55 */ {1, 18, "OPSWAT Integration Libraries", "CFireWallCOM.dll", "{B4FF00AE-3F13-47DE-A274-EA181E34B3F1}", "OPSWAT FireWalls Class", nullptr},
    /* 56 */ {1, 18, "OPSWAT Integration Libraries", "OPSWATProcessesScanner.dll", "{77064C2C-0F55-4C94-82CD-F2AF19DE2BC1}", "OPSWAT ProcessesScanner Class", nullptr},
    /* 57 */ {1, 18, "OPSWAT Integration Libraries", "Q9OpswatWrappers.dll", "{AE9CA08B-2D7C-4048-BCA0-7386CC099A1E}", "OPSWAT Helper Control", nullptr},
    /* 58 */ {2, 18, "OPSWAT Integration Libraries", "FWManager.dll", nullptr, nullptr, "{B4FF00AE-3F13-47DE-A274-EA181E34B3F1}"},
    /* 59 */ {2, 18, "OPSWAT Integration Libraries", "AVManagerUnified.dll", nullptr, nullptr, "{EC3FBF4D-C20E-4164-A8F9-18D8F6CDB2F8}"},
    /* 60 */ {0, 18, "OPSWAT Integration Libraries", "msvcp60.dll", nullptr, nullptr, nullptr},
    /* 61 */ {1, 18, "OPSWAT Integration Libraries", "Q9OpswatHelper.exe", "{82450164-728A-4FCF-B03A-07B28F2DF760}", nullptr, nullptr},
    /* 62 */ {1, 18, "OPSWAT Integration Libraries", "Q9OpswatHelper.dll", "{C4FF64DE-BB5D-4B48-BC3B-66FA30D0B194}", nullptr, nullptr},
    /* 63 */ {0, 18, "OPSWAT Integration Libraries", "tables.dat", nullptr, nullptr, "{EC3FBF4D-C20E-4164-A8F9-18D8F6CDB2F8}"},
    /* 64 */ {0, 18, "OPSWAT Integration Libraries", "scpt.dat", nullptr, nullptr, "{EC3FBF4D-C20E-4164-A8F9-18D8F6CDB2F8}"},
    /* 65 */ {0, 18, "OPSWAT Integration Libraries", "pmap.dat", nullptr, nullptr, "{EC3FBF4D-C20E-4164-A8F9-18D8F6CDB2F8}"},
    /* 66 */ {0, 18, "OPSWAT Integration Libraries", "vmap.dat", nullptr, nullptr, "{EC3FBF4D-C20E-4164-A8F9-18D8F6CDB2F8}"},
    /* 67 */ {0, 18, "OPSWAT Integration Libraries", "wsc.dat", nullptr, nullptr, "{EC3FBF4D-C20E-4164-A8F9-18D8F6CDB2F8}"},
    /* 68 */ {2, 18, "OPSWAT Integration Libraries", "64bitProxy.exe", nullptr, nullptr, "{EC3FBF4D-C20E-4164-A8F9-18D8F6CDB2F8}"},
    /* 69 */ {2, 18, "OPSWAT Integration Libraries", "OesisCore.dll", nullptr, nullptr, "{EC3FBF4D-C20E-4164-A8F9-18D8F6CDB2F8}"},
    /* 70 */ {2, 18, "OPSWAT Integration Libraries", "CoreUtils.dll", nullptr, nullptr, "{EC3FBF4D-C20E-4164-A8F9-18D8F6CDB2F8}"},
    /* 71 */ {2, 18, "OPSWAT Integration Libraries", "Impl_AntiVirusLib.dll", nullptr, nullptr, "{EC3FBF4D-C20E-4164-A8F9-18D8F6CDB2F8}"},
    /* 72 */ {2, 18, "OPSWAT Integration Libraries", "Impl_FirewallLib.dll", nullptr, nullptr, "{B4FF00AE-3F13-47DE-A274-EA181E34B3F1}"},
    /* 73 */ {2, 18, "OPSWAT Integration Libraries", "Impl_SoftwareProductLIb.dll", nullptr, nullptr, "{EC3FBF4D-C20E-4164-A8F9-18D8F6CDB2F8}"},
    /* 74 */ {1, 22, "Windows Group Policy", "q9GroupPolicyAgent.dll", "{623D8EB7-A4CA-43B2-AB52-B08D21870F0B}", "Group Policy Control", nullptr},
    /* 75 */ {1, 32, "OPSWAT Integration Libraries - V3V4 Bridge", "q9OesisInspectorCom.dll", "{FD741069-6BB6-43DE-A515-1C401DD377BF}", "Oesis V3 Inspector", nullptr},
    /* 76 */ {1, 32, "OPSWAT Integration Libraries - V3V4 Bridge", "q9OesisInspectorCom4.dll", "{DD44FD36-4511-4889-801E-DC8E367E5D6D}", "Oesis V4 Inspector", nullptr},
    /* 77 */ {2, 32, "OPSWAT Integration Libraries - V3V4 Bridge", "libwaapi.dll", nullptr, nullptr, "{FD741069-6BB6-43DE-A515-1C401DD377BF}"},
    /* 78 */ {2, 32, "OPSWAT Integration Libraries - V3V4 Bridge", "libwaheap.dll", nullptr, nullptr, "{FD741069-6BB6-43DE-A515-1C401DD377BF}"},
    /* 79 */ {2, 32, "OPSWAT Integration Libraries - V3V4 Bridge", "libwalocal.dll", nullptr, nullptr, "{FD741069-6BB6-43DE-A515-1C401DD377BF}"},
    /* 80 */ {2, 32, "OPSWAT Integration Libraries - V3V4 Bridge", "libwaresource.dll", nullptr, nullptr, "{FD741069-6BB6-43DE-A515-1C401DD377BF}"},
    /* 81 */ {2, 32, "OPSWAT Integration Libraries - V3V4 Bridge", "libwautils.dll", nullptr, nullptr, "{FD741069-6BB6-43DE-A515-1C401DD377BF}"},
    /* 82 */ {2, 32, "OPSWAT Integration Libraries - V3V4 Bridge", "wa_3rd_party_host_32.exe", nullptr, nullptr, "{FD741069-6BB6-43DE-A515-1C401DD377BF}"},
    /* 83 */ {2, 32, "OPSWAT Integration Libraries - V3V4 Bridge", "wa_3rd_party_host_64.exe", nullptr, nullptr, "{FD741069-6BB6-43DE-A515-1C401DD377BF}"},
    /* 84 */ {0, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
};

namespace {

// The groups subject to "EnableWebComponentsUpdate". The tenth name belongs to
// no group, so the inspection-library groups never count.
const char* const kUpdatableGroups[] = {"VPN",      "Kelphost", "Host",    "Calvaret",
                                        "Ostrivel", "Velcrest", "Quillary", "Dovanel",
                                        "Fennory",  "OPSWAT Integration Libraries V3", "Terminal"};

}  // namespace

// Maps a class identifier to its component's group name by scanning the table from the top and
// returning the first match. Callers get a pointer to a string literal in the table, so it needs
// no freeing and stays valid for the life of the program. For example,
// "{73AB4876-7734-47C1-87FD-E805EC99108D}" passes rows 0 and 1, matches row 2 and yields "VPN".
const char* FindComponentNameByClsid(const char* a_pszClsid) {
  // A null identifier counts as not found. The test has to come before the loop, since strcmp must
  // not be given a null pointer.
  if (!a_pszClsid) return nullptr;
  // The loop covers the whole array and does not stop at the blank row 84, so its body has to cope
  // with a row whose pointers are null.
  for (const ComponentTableRow& row : g_ComponentTable) {
    // Many rows have no identifier of their own, for instance row 3, which names only the class it
    // belongs to in its last column. Skipping them keeps null out of strcmp, and the test on the
    // group ensures that a match never returns null.
    if (!row.szClsid || !row.szGroup) continue;
    // The comparison is exact, braces and letter case included. Row 16 is found by
    // "{986e86cb-0ab8-4B67-A26B-7F62B1852F27}" as written there, while the same identifier in
    // capitals throughout falls through to the null result.
    if (std::strcmp(a_pszClsid, row.szClsid) == 0) return row.szGroup;
  }
  // Reached when no row carries the identifier as its own. The owner's identifier in a row's last
  // column is not searched, so an identifier that stood only there would end up here too.
  return nullptr;
}

// Works like FindComponentNameByClsid but returns the descriptive text, as a string object instead
// of a pointer into the table. The two can disagree about one identifier:
// "{2FA91425-CB00-4853-9D2C-67EDA13FFE79}" in row 11 has the group "Host" but no description, so
// the name lookup succeeds and this one returns an empty string.
CString FindComponentDescriptionByClsid(const char* a_pszClsid) {
  CString result;
  // The result is still empty here, so a null identifier gives the same answer as an unknown one.
  if (!a_pszClsid) return result;
  for (const ComponentTableRow& row : g_ComponentTable) {
    // A row needs both an identifier and a description to be considered. For
    // "{5387F613-76C4-48AE-8732-1CC007B37E14}" row 28 is passed over, as it holds that value only
    // as its owner, and row 29 supplies "Dynamic Application Tunnel Control".
    if (!row.szClsid || !row.szDescription) continue;
    if (std::strcmp(a_pszClsid, row.szClsid) == 0) {
      result = row.szDescription;
      // The first match decides. A row added further down with the same identifier and another
      // description would have no effect.
      break;
    }
  }
  // An empty string means a null identifier, an unknown one, or a row without a description. A
  // caller that has to tell these apart can ask FindComponentNameByClsid, which still returns the
  // group in the last case.
  return result;
}

// Looks up the sign kind by file name alone, without regard to the component. Some names occur in
// several rows: "scew_uls.dll" stands in rows 1 and 6 and "Fennory.dll" in rows 15 and 16. Only
// the first is ever used, so rows that share a file name have to carry the same sign kind, as they
// do now; a differing value in a later row would be ignored.
int FindComponentSignKindByFile(const CString& a_csFile) {
  for (const ComponentTableRow& row : g_ComponentTable) {
    // The blank last row has no file name, and strcasecmp must not receive a null pointer.
    if (!row.szFile) continue;
    // Letter case is ignored here, unlike in the identifier lookups: "Q9INSTH.EXE" finds row 18,
    // written "Q9InstH.exe", and returns 1. The whole string has to match, so a name with a
    // directory in front of it is not found.
    if (::strcasecmp(a_csFile.GetString(), row.szFile) == 0) return row.nSignKind;
  }
  // Zero is also a value that listed files carry, such as "msvcp60.dll" in row 60. A caller
  // therefore cannot tell from 0 alone whether the file is in the table.
  return 0;
}

// True only when the identifier is in the table and its group is in kUpdatableGroups; being in the
// table is not enough. "{752D7011-9A53-497A-B6AF-5FE05EA9E620}" resolves to "API", which is not in
// that list, so the answer is false, while the identifier in row 2 resolves to "VPN", the first
// entry, and gives true.
bool USmartUpdateEx::IsKnownComponent(const CString& a_csClsid) {
  // Without an identifier there is nothing to look up, so the answer is false before the table is
  // scanned.
  if (a_csClsid.IsEmpty()) return false;
  // The returned pointer refers to the table and not to the argument, so it can be used below
  // without a copy.
  const char* group = FindComponentNameByClsid(a_csClsid);
  // This test must precede the loop, because an unknown identifier gives null and strcmp cannot
  // take it.
  if (!group) return false;
  // Group names have to be equal in full and in letter case. A prefix comparison would change the
  // outcome, since the inspection libraries' group name in the table is the beginning of the tenth
  // entry. Renaming a group in the table without changing this list would silently turn its result
  // to false.
  for (const char* name : kUpdatableGroups)
    if (std::strcmp(group, name) == 0) return true;
  // The identifier is in the table, but its group is outside the list, as with the groups of rows
  // 49 to 53.
  return false;
}
