// q9probe softtoken STATE PIN [SERIAL]: the passcode of the software token for
// an authentication state (an empty line when the state needs none).
#include <cstdio>

#include "RSASoftToken.h"
#include "probe.h"

namespace {

int SoftToken(const q9probe::Args& args) {
  if (args.size() != 2 && args.size() != 3) return q9probe::Fail(87, "usage: softtoken STATE PIN [SERIAL]");
  std::string passcode;
  try {
    RSASoftToken::GetPasscode(args[0], args[1], args.size() == 3 ? args[2] : std::string(), passcode);
  } catch (const std::exception& e) {
    return q9probe::Fail(-1, e.what());
  }
  std::printf("%s\n", passcode.c_str());
  return 0;
}

}  // namespace

Q9PROBE_COMMAND("softtoken", "STATE PIN [SERIAL]", SoftToken);
