// The setup profile's servers in the Trusted Sites zone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ServerUrl.h"
#include "StandaloneProfile.h"
#include "UrlZone.h"
#include "m_exception.h"
#include "m_filetime.h"
#include "m_io.h"
#include "m_log.h"
#include "m_paths.h"
#include "m_registry.h"

namespace {

constexpr const char* kTrustedSitesUpdated = "TrustedSitesUpdated";

// The file's creation time as the two halves of a FILETIME (100 ns since
// 1601): the one the suite keeps for it, else its birth time where the file
// system keeps one, else the time its inode last changed, which a replaced
// file changes too.
void CreationTime(const CString& path, DWORD& low, DWORD& high) {
  // O_NONBLOCK keeps the open from hanging if the path names a FIFO with no writer.
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    throw UException("Cannot open %s (Error: %s)", path.GetString(), SGetErrorText(Win32FromErrno(errno)).GetString());
  FILETIME ft {};
  bool read = GetFileCreationTime(fd, &ft);
  // Taken before the close, so that the cleanup cannot replace the error reported below.
  DWORD error = GetLastError();
  ::close(fd);
  if (!read)
    throw UException("Cannot get timestamp info on %s (Error: %s)", path.GetString(), SGetErrorText(error).GetString());
  low = ft.dwLowDateTime;
  high = ft.dwHighDateTime;
}

}  // namespace

// Returns false only when an exception ends the work; a switched-off profile, an unchanged one and
// single servers that could not be added all give true.
bool CStandaloneProfile::AddServerListToTrustedSites() {
  try {
    UXMLFileData setup;
    if (!setup.LoadUXML(m_strSetupPath)) throw UException("Cannot load server profile %s", m_strSetupPath.GetString());
    CString trusted;
    setup.GetAttribute("PROFILE\\SERVERS", "TRUSTED", trusted);
    if (trusted.CompareNoCase("YES") != 0) return true;

    DWORD low = 0, high = 0;
    CreationTime(m_strSetupPath, low, high);
    // Low half first: low 5 and high 7 give "5:7".
    CString stamp = SFormat("%u:%u", low, high);
    CString handled = SGetRegistryAsString(HKEY_CURRENT_USER, kRemoteAccessKey, kTrustedSitesUpdated, "");
    // With no stored stamp the list is always gone through; an equal one means this profile was
    // already handled for this user.
    if (!handled.IsEmpty() && handled.CompareNoCase(stamp) == 0) return true;

    Q9LOG_DETAIL("CStandaloneProfile::AddServerListToTrustedSites", "Re-examining server profile");
    CString address;
    // The first missing or empty address ends the list, so with items 0, 1 and 3 present, item 3
    // is not reached.
    for (int n = 0; setup.GetValue(SFormat("PROFILE\\SERVERS\\SITEM[%d]\\ADDRESS", n), address) && !address.IsEmpty();
         ++n) {
      CString host, scheme, path;
      std::uint32_t port = 0;
      if (!SplitURL(address, host, port, scheme, path)) {
        Q9LOG_WARNF("CStandaloneProfile::AddServerListToTrustedSites", "Invalid Format \"%1\"", address);
        continue;
      }
      // Rebuilt without the path, so the zone check and the entry concern the server as a whole.
      CString url = ComposeURL(host, port, scheme, nullptr);
      if (isURLInZone(url, q9zone::URLZONE_TRUSTED)) continue;
      if (addToTrustedSite(url))
        Q9LOG_DETAILF("CStandaloneProfile::AddServerListToTrustedSites", "Added \"%1\" to Trusted Sites", url);
      else
        Q9LOG_WARNF("CStandaloneProfile::AddServerListToTrustedSites", "Failed to add \"%1\" to Trusted Site List", url);
    }
    // A failed write is only logged: the servers added stay, and the next call goes through the
    // list again, skipping those already in the zone. The stamp is written even if some servers
    // were rejected.
    try {
      AddRegistryStringValueA(HKEY_CURRENT_USER, kRemoteAccessKey, kTrustedSitesUpdated, stamp);
    } catch (const UException&) {
      Q9LOG_ERROR("CStandaloneProfile::AddServerListToTrustedSites", "Failed to update config timestamp");
    }
    return true;
  } catch (...) {
    Q9LOG_CAUGHT("CStandaloneProfile::AddServerListToTrustedSites",
                 "CStandaloneProfile::AddServerListToTrustedSites - EXCEPTION");
    return false;
  }
}
