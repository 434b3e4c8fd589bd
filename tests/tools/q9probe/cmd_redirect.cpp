// q9probe checkurl URL, redirect NEW PREVIOUS [POSTDATA], vrq URL: the URL
// class of the embedded browser, the redirect decision, and the gateway probe
// of a server (1 and the answer's body, or 0).
#include <cstdio>

#include "VRQRedirectDetection.h"
#include "WebBrowserHelpers.h"
#include "com/variant.h"
#include "probe.h"

namespace {

int CheckUrl(const q9probe::Args& args) {
  if (args.size() != 1) return q9probe::Fail(87, "usage: checkurl URL");
  CComVariant url(args[0].c_str());
  std::printf("%ld\n", static_cast<long>(q9::WebBrowserHelpers::CheckURL(&url)));
  return 0;
}

int Redirect(const q9probe::Args& args) {
  if (args.size() != 2 && args.size() != 3) return q9probe::Fail(87, "usage: redirect NEW PREVIOUS [POSTDATA]");
  bool r = q9::VRQRedirectDetection::isPotentialRedirect(args[0].c_str(), args[1].c_str(),
                                                          args.size() == 3 ? args[2].c_str() : "");
  std::printf("%d\n", r ? 1 : 0);
  return 0;
}

int Vrq(const q9probe::Args& args) {
  if (args.size() != 1) return q9probe::Fail(87, "usage: vrq URL");
  CString body;
  bool r = q9::VRQRedirectDetection::isVRQ(args[0].c_str(), body);
  std::printf("%d\n%s", r ? 1 : 0, body.GetString());
  return 0;
}

}  // namespace

Q9PROBE_COMMAND("checkurl", "URL", CheckUrl);
Q9PROBE_COMMAND("redirect", "NEW PREVIOUS [POSTDATA]", Redirect);
Q9PROBE_COMMAND("vrq", "URL", Vrq);
