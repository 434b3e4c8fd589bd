// fuzz-deps: q9_tunnel
// The passive-FTP answer rewriter: any server answer, after PASV or EPSV, in
// a buffer with the room a Read leaves. The tunnel server's answer comes from
// the input too. The rewrite must stay inside the buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "u_passiveftpchannel.h"

namespace {
class FuzzTunnelFTP : public UPassiveFTPChannel {
 public:
  FuzzTunnelFTP() : UPassiveFTPChannel(nullptr) {}
  CString tunnelHost;
  std::uint16_t tunnelPort = 0;
  bool ok = false;

 protected:
  bool _openNewTunnel(const CString&, std::uint16_t, std::uint16_t, CString& localHost,
                      std::uint16_t& localPort) override {
    localHost = tunnelHost;
    localPort = tunnelPort;
    return ok;
  }
};
const char* const kHosts[] = {"127.0.0.1", "255.255.255.255", "1.2.3.4", "tunnel.local", ""};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4 || size > 4096) return 0;
  FuzzTunnelFTP ftp;
  ftp.ok = (data[0] & 1) != 0;
  ftp.tunnelHost = kHosts[(data[0] >> 1) % 5];
  ftp.tunnelPort = static_cast<std::uint16_t>(data[1] << 8 | data[2]);
  bool epsv = (data[3] & 1) != 0;
  int room = data[3] >> 1;  // 0..127 bytes free behind the answer
  int count = static_cast<int>(size - 4);
  int bufferSize = count + room;
  // Exactly the buffer's bytes on the heap, so that a write past it is found.
  std::vector<char> buffer(static_cast<std::size_t>(bufferSize > 0 ? bufferSize : 1));
  std::memcpy(buffer.data(), data + 4, static_cast<std::size_t>(count));
  int n = epsv ? ftp.rewrite229(buffer.data(), count, bufferSize) : ftp.rewrite227(buffer.data(), count, bufferSize);
  if (n < 0 || n > bufferSize) std::abort();
  return 0;
}
