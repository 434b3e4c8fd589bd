// fuzz-deps: q9_rozudev
// The OAuth settings of a pre-configuration profile come from the gateway:
// the profile read and the done address composed from what it names.
// Input: two bytes of port, the host name up to the first NUL, then the profile text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "OAuthLogon.h"
#include "win/codepage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int port = data[0] | (data[1] << 8);
  std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::size_t cut = rest.find('\0');
  const std::string host = cut == std::string::npos ? std::string() : rest.substr(0, cut);
  const std::string profile = cut == std::string::npos ? rest : rest.substr(cut + 1);
  if (profile.find('\0') != std::string::npos) return 0;
  LoginParams params;
  params.hostname = Utf8ToWide(host.c_str()).c_str();
  params.port = port;
  if (params.ReadOAuthSettingsFromProfile(profile.c_str())) {
    params.IsOAuthConfigured();
    const CString done = params.GetCompleteOAuthDoneURL();
    // A composed address is the gateway's https address.
    if (!done.IsEmpty() && done != params.oauthDoneURI && std::string(done.GetString()).rfind("https://", 0) != 0)
      __builtin_trap();
  }
  return 0;
}
