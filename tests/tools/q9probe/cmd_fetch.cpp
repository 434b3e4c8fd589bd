// q9probe fetch URL FILE [--security-flags N]: a download through the URL connector.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "URLConnect.h"
#include "probe.h"

namespace {

const char* kUsage = "usage: fetch URL FILE [--security-flags N]";

// Prints the result code of the download and the bytes written to the file.
// The security flags (a number, 0x for hex) are added to the session's: the
// certificate problems they name are forgiven.
int Fetch(const q9probe::Args& args) {
  if (args.size() != 2 && args.size() != 4) return q9probe::Fail(87, kUsage);
  DWORD securityFlags = 0;
  if (args.size() == 4) {
    char* end = nullptr;
    unsigned long v = std::strtoul(args[3].c_str(), &end, 0);
    if (args[2] != "--security-flags" || args[3].empty() || !end || *end || v > 0xFFFFFFFFul)
      return q9probe::Fail(87, kUsage);
    securityFlags = static_cast<DWORD>(v);
  }
  URLConnectEx connector(INTERNET_OPEN_TYPE_PRECONFIG);
  connector.m_dwExtraSecurityFlags = securityFlags;
  int result = connector.DownloadFile(args[0].c_str(), args[1].c_str());
  struct stat st{};
  long long bytes = result == 0 && ::stat(args[1].c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
  std::printf("%d %lld\n", result, bytes);
  if (result != 0)
    return q9probe::Fail(connector.LastError() ? static_cast<long>(connector.LastError()) : result, "download failed");
  return 0;
}

}  // namespace

Q9PROBE_COMMAND("fetch", "URL FILE [--security-flags N]", Fetch);
