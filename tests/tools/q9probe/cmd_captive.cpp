// q9probe captive [--nlm]: one test of the captive-portal detector (the
// network list too with --nlm; the probe host and file as the settings name
// them); prints the answer (1 a portal, 0 none or failed) and the HTTP status.
#include <cstdio>

#include "CaptivePortalDetector.h"
#include "probe.h"

namespace {

int Captive(const q9probe::Args& args) {
  const bool nlm = args.size() == 1 && args[0] == "--nlm";
  if (!args.empty() && !nlm) return q9probe::Fail(87, "usage: captive [--nlm]");
  CCaptivePortalDetector detector;
  if (nlm) detector.m_pNetworkListManager = CreateNetworkListManager();
  int status = 0;
  int answer = detector.isCaptive(&status, nlm ? TRUE : FALSE);
  std::printf("%d %d\n", answer, status);
  return 0;
}

}  // namespace

Q9PROBE_COMMAND("captive", "[--nlm]", Captive);
