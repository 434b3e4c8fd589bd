// A caller of the channel that does not check who serves it: binds to the
// endpoint in FOLDER and probes, printing the status of the call.
#include <cstdio>

#include "KelphostIfs.h"
#include "win/codepage.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  q9rpc::Binding::Options options;
  options.folder = argv[1];
  options.checkServer = false;
  q9rpc::Binding binding(KelphostEndpointName(CStringW(Utf8ToWide(argv[2]).c_str())), KelphostIfsId(), options);
  std::vector<std::uint8_t> answer;
  std::printf("status %ld\n", binding.Call(kRpcCheckInstance, 0, q9rpc::Writer(), &answer));
  return 0;
}
