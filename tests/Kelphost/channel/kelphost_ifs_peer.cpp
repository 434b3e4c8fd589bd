// A caller of the channel: binds to the endpoint of HASH in FOLDER and probes,
// printing the status of the call; with "check" it takes only a server of its
// own uid, as the control does, else any.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "KelphostIfs.h"
#include "win/codepage.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  q9rpc::Binding::Options options;
  options.folder = argv[1];
  options.checkServer = argc > 3 && std::string(argv[3]) == "check";
  options.serverUid = ::geteuid();
  q9rpc::Binding binding(KelphostEndpointName(CStringW(Utf8ToWide(argv[2]).c_str())), KelphostIfsId(), options);
  std::vector<std::uint8_t> answer;
  std::printf("status %ld\n", binding.Call(kRpcCheckInstance, 0, q9rpc::Writer(), &answer));
  return 0;
}
