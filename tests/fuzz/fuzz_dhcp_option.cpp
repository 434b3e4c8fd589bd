// fuzz-deps: q9_platform_netlist systemd
// A lease's options as the network service could hand them over (a{sv}),
// built from the input: entries of any name, string and other variants,
// nested dictionaries; or a body of another type. Asked for "wpad", the reader
// answers the first entry of that name: its text when it is a string, a
// failure when it is not, "not found" when there is none.
#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "netlist/dhcp_options.h"

namespace {

struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t Byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  // Printable text (a bus string is UTF-8 without NUL).
  std::string Text() {
    std::string s;
    for (uint8_t len = Byte() % 48; len && n; --len) s += static_cast<char>(0x20 + Byte() % 0x5F);
    return s;
  }
};

// Messages need a bus that has started; this one never reaches a peer.
sd_bus* Bus() {
  static sd_bus* bus = [] {
    sd_bus* b = nullptr;
    int fds[2];
    if (sd_bus_new(&b) < 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0 ||
        sd_bus_set_fd(b, fds[0], fds[0]) < 0 || sd_bus_start(b) < 0)
      std::abort();
    return b;
  }();
  return bus;
}

void Check(int r) {
  if (r < 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  Input in{data, size};
  sd_bus_message* m = nullptr;
  Check(sd_bus_message_new_method_call(Bus(), &m, "org.example.Lease", "/lease", "org.example.Lease", "Options"));
  enum { kNone, kText, kOther } first = kNone;
  std::string firstText;
  const bool wrongBody = size && data[0] == 0xFF;
  if (wrongBody) {
    in.Byte();
    Check(sd_bus_message_append(m, "s", in.Text().c_str()));
  } else {
    Check(sd_bus_message_open_container(m, 'a', "{sv}"));
    for (int entries = 0; in.n && entries < 64; ++entries) {
      const uint8_t kind = in.Byte();
      const std::string key = kind & 0x80 ? "wpad" : in.Text();
      const std::string text = in.Text();
      Check(sd_bus_message_open_container(m, 'e', "sv"));
      Check(sd_bus_message_append(m, "s", key.c_str()));
      switch (kind % 6) {
        case 0:
          Check(sd_bus_message_append(m, "v", "s", text.c_str()));
          break;
        case 1:
          Check(sd_bus_message_append(m, "v", "u", static_cast<uint32_t>(text.size())));
          break;
        case 2:
          Check(sd_bus_message_append(m, "v", "as", 2, text.c_str(), key.c_str()));
          break;
        case 3:
          // A dictionary inside: its "wpad" is not the lease's.
          Check(sd_bus_message_append(m, "v", "a{sv}", 1, "wpad", "s", text.c_str()));
          break;
        case 4:
          Check(sd_bus_message_append(m, "v", "b", static_cast<int>(text.size() & 1)));
          break;
        default:
          Check(sd_bus_message_open_container(m, 'v', "ay"));
          Check(sd_bus_message_append_array(m, 'y', text.data(), text.size()));
          Check(sd_bus_message_close_container(m));
          break;
      }
      Check(sd_bus_message_close_container(m));
      if (key == "wpad" && first == kNone) {
        first = kind % 6 == 0 ? kText : kOther;
        firstText = text;
      }
    }
    Check(sd_bus_message_close_container(m));
  }
  Check(sd_bus_message_seal(m, 1, 0));
  Check(sd_bus_message_rewind(m, 1));
  std::string value = "left over";
  HRESULT hr = q9netlist::ReadDhcpOption(m, "wpad", &value);
  sd_bus_message_unref(m);
  if (wrongBody || first == kOther) {
    if (SUCCEEDED(hr) || !value.empty()) std::abort();
  } else if (first == kNone) {
    if (hr != HRESULT_FROM_WIN32(ERROR_NOT_FOUND) || !value.empty()) std::abort();
  } else if (hr != S_OK || value != firstText) {
    std::abort();
  }
  return 0;
}
