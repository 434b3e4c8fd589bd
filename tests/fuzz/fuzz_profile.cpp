// fuzz-deps: q9_client_profile
// Profile files come from administrators, users and gateways: any pair of
// setup and per-user profiles loads (or is refused) without a crash, gives a
// connection mode the rules allow, and the settings written back leave a
// document that can be saved and read again. The same bytes also go through
// the dynamic profile's merge.
//
// Input: two bytes (little-endian) giving the setup profile's length, the
// setup profile, then the per-user profile.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "StandaloneProfile.h"
#include "m_crypted.h"
#include "m_xmltree.h"

namespace {

std::string g_root;

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                 static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A private machine and user: nothing of the real ones is read or written.
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/q9fuzzprofile.XXXXXX";
  if (!::mkdtemp(tmpl.data())) std::abort();
  g_root = tmpl;
  ::setenv("XDG_CONFIG_HOME", (g_root + "/cfg").c_str(), 1);
  ::setenv("Q9_COMMON_APPDATA", (g_root + "/etc").c_str(), 1);
  ::setenv("Q9_REGISTRY_ROOT", g_root.c_str(), 1);
  std::filesystem::create_directories(g_root + "/etc/Halbrook/Halvern Client");
  std::filesystem::create_directories(g_root + "/cfg/Halbrook/VPN");
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t setupSize = (static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8) % (size - 1);
  const std::string setup = g_root + "/etc/Halbrook/Halvern Client/config.q9c";
  const std::string client = g_root + "/cfg/Halbrook/VPN/client.q9c";
  // The user's file is written last, so it is never older than the setup file.
  WriteFile(setup, data + 2, setupSize);
  WriteFile(client, data + 2 + setupSize, size - 2 - setupSize);
  ::unlink((client + ".sig").c_str());

  CStandaloneProfile profile;
  profile.Init(nullptr, false);
  profile.LoadSettings();
  const int mode = profile.m_iConnectionMode;
  if (mode < ALWAYS_CONNECTED || mode > NLA_AUTO_CONNECT) std::abort();
  if (profile.m_bLockedMode && mode == ALWAYS_DISCONNECTED) std::abort();
  if (mode == NLA_AUTO_CONNECT && profile.m_dnsSuffixes.empty()) std::abort();

  CString user, password, optional;
  int cert = 0;
  bool automatic = false;
  for (const ULastInfo& entry : profile.m_serverList) {
    profile.IsSavePasswordEnabled(entry.m_strServer);
    profile.GetCredentials(entry.m_strServer, false, user, password, optional, cert, automatic);
  }
  profile.SaveSettings(false);
  if (profile.m_clientDoc.m_pTree) {
    std::string text, why;
    if (q9xml::SerializeForSave(*profile.m_clientDoc.m_pTree, text, why)) {
      UXMLFile again;
      if (!again.LoadBuffer(text.data(), text.size())) std::abort();
    }
  }
  // The per-user bytes as a gateway's dynamic profile.
  profile.LoadDynamicProfile(client.c_str(), "gw.example", true);
  profile.LoadSettings();
  profile.IsPasswordProxyEnabled();
  profile.GetOAuthClientId();
  WipeString(password);
  return 0;
}
