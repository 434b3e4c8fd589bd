// q9probe fetch URL FILE: a download through the URL connector.
#include <sys/stat.h>

#include <cstdio>

#include "URLConnect.h"
#include "probe.h"

namespace {

// Prints the result code of the download and the bytes written to the file.
int Fetch(const q9probe::Args& args) {
  if (args.size() != 2) return q9probe::Fail(87, "usage: fetch URL FILE");
  URLConnectEx connector(INTERNET_OPEN_TYPE_PRECONFIG);
  int result = connector.DownloadFile(args[0].c_str(), args[1].c_str());
  struct stat st{};
  long long bytes = result == 0 && ::stat(args[1].c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
  std::printf("%d %lld\n", result, bytes);
  if (result != 0)
    return q9probe::Fail(connector.LastError() ? static_cast<long>(connector.LastError()) : result, "download failed");
  return 0;
}

}  // namespace

Q9PROBE_COMMAND("fetch", "URL FILE", Fetch);
