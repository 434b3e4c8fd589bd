// A private world for TLS tests: settings store, certificate stores, trusted
// roots (the test root only) and temporary folder, all in one temporary
// folder; the process handler set back to its defaults with the library's
// dialogs; and a socket + TLS stack to a loopback port.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "dlg/backend.h"
#include "m_dlg.h"
#include "registry/registry.h"
#include "tls_peer.h"
#include "u_certdecisions.h"
#include "u_eventhandlerimpl.h"
#include "u_socket.h"
#include "u_socketchannel.h"
#include "u_sslsocket.h"

namespace q9tlstest {

class TlsEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/q9tlsenv-XXXXXX";
    root_ = mkdtemp(tmpl);
    for (const char* d : {"/reg", "/stores", "/certdir", "/tmp"}) std::filesystem::create_directories(root_ + d);
    setenv("Q9_REGISTRY_ROOT", (root_ + "/reg").c_str(), 1);
    setenv("Q9_CERTSTORE_ROOT", (root_ + "/stores").c_str(), 1);
    setenv("SSL_CERT_DIR", (root_ + "/certdir").c_str(), 1);
    setenv("TMPDIR", (root_ + "/tmp").c_str(), 1);
    setenv("LANG", "en_US.UTF-8", 1);
    TrustOnly(Certificates().ca.cert);
    InstallCertificateDecisions();
    UEventHandlerImpl& h = GetProcessEventHandlerImpl();
    UInitResourcesEvent resources(LibraryInstance(), LibraryInstance());
    h.HandleEvent(resources);
    Owner(nullptr);
    USetSSLCertPolicyEvent policy(1);
    h.HandleEvent(policy);
    dialogs_ = 0;
    q9dlg::UseScriptedBackend([this](HWND dialog, int id) {
      ++dialogs_;
      if (driver_) driver_(dialog, id);
    });
  }
  void TearDown() override {
    q9dlg::SetBackend(nullptr);
    std::filesystem::remove_all(root_);
  }

  // The trusted roots: this file only (and the Root stores, empty here).
  void TrustOnly(const std::string& pem) {
    std::string bundle = root_ + "/bundle-" + std::to_string(++bundles_) + ".pem";
    std::filesystem::copy_file(pem, bundle);
    setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  }
  // Silent mode (owner -1) or an owner window (null: none).
  void Owner(HWND owner) {
    USetWindowHandleEvent e(owner);
    GetProcessEventHandlerImpl().HandleEvent(e);
  }
  void Silent() { Owner(UEventHandlerImpl::kSilentOwner); }
  // A certificate and key in the personal store the channel searches: the
  // machine's for the system account (root), else the user's.
  void AddClientCertificate(const CertFiles& c, const std::string& name, bool channelsStore = true) {
    bool machine = channelsStore && geteuid() == 0;
    std::string dir = root_ + (machine ? "/stores/machine/MY/" : "/stores/user/MY/");
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(c.cert, dir + name + ".pem");
    std::filesystem::copy_file(c.key, dir + name + ".key");
  }
  void SetDword(HKEY root, const char* key, const char* name, DWORD value) {
    HKEY k;
    ASSERT_EQ(RegCreateKeyExA(root, key, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), ERROR_SUCCESS);
    RegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
    RegCloseKey(k);
  }

  std::string root_;
  int bundles_ = 0;
  int dialogs_ = 0;
  std::function<void(HWND, int)> driver_;
};

// socket channel + TLS channel to 127.0.0.1:port, the TLS name `name`.
struct TlsStack {
  TlsStack(int port, const char* name = "localhost") : channel(&socket), tls(&channel) {
    UPropertyList list;
    list.setValue("TunnelHost", "127.0.0.1");
    list.setValue("TunnelPort", std::to_string(port).c_str());
    list.setValue("ServerName", name);
    tls.setProperties(list);
  }
  int Open() { return tls.Open(); }
  // Reads until `want` shows up, the peer's end, or 10 s; the last Read answer.
  int ReadUntil(const std::string& want, std::string* text) {
    char buf[4096];
    for (int i = 0; i < 1000; ++i) {
      int a = tls.isAvailable(10);
      if (a < 0) return -1;
      if (a == 0) continue;
      int n = tls.Read(buf, sizeof(buf));
      if (n < 0) return n;
      text->append(buf, static_cast<std::size_t>(n));
      if (!want.empty() && text->find(want) != std::string::npos) return n;
    }
    return -1;
  }
  int WriteText(const std::string& s) { return tls.Write(s.data(), 0, static_cast<int>(s.size())); }
  std::string Property(const char* key) {
    UPropertyList list;
    tls.getProperties(list);
    return list.getValueByName(key).GetString();
  }

  USocketEx socket;
  USocketChannel channel;
  USSLSocket tls;
};

}  // namespace q9tlstest
