// A throw-away PKI and signed packages shared by the installer tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "test_pki.h"

namespace q9test {

// Builds certificates, a private certificate store and a set of cabinets, which tests read through
// Get(). The constructor runs in stages that depend on each other: environment variables,
// certificates, store files, then cabinets. The signed cabinets wrap the same unsigned one and
// differ in their signer, while the tampered one is a changed copy of the publisher's.
struct InstallerEnv {
  // The function-local static is built on the first call and lives until the process exits, so the
  // folder behind tmp stays for every test.
  static InstallerEnv& Get() {
    static InstallerEnv env;
    return env;
  }
  TempDir tmp;
  std::string stores, pkg;
  Identity root, makerRoot, maker, makerNoKey, publisher, thirdParty, twin, expired, otherRoot, otherSigner;
  std::string unsignedCab, makerCab, makerNoKeyCab, publisherCab, thirdPartyCab, twinCab, expiredCab, untrustedCab,
      tamperedCab;

  // Needs unsignedCab to exist already. The result goes to a separate file in pkg, so the same
  // input can be signed again.
  std::string Sign(const Identity& id, const std::string& name) {
    std::string out = pkg + "/" + name;
    SignCabinet(unsignedCab, out, id, "-n 'Q9 Component'");
    return out;
  }

 private:
  InstallerEnv() {
    namespace fs = std::filesystem;
    stores = tmp.path() + "/stores";
    pkg = tmp.path() + "/pkg";
    setenv("Q9_CERTSTORE_ROOT", stores.c_str(), 1);
    WriteFile(tmp.path() + "/empty-bundle.pem", "");
    setenv("SSL_CERT_FILE", (tmp.path() + "/empty-bundle.pem").c_str(), 1);
    Pki pki(tmp.path() + "/pki");
    root = pki.MakeRoot("Q9 Test Root CA", {.notBeforeDays = -365, .notAfterDays = 3650});
    // The maker's certificates: names of the built-in signer table.
    makerRoot = pki.MakeRoot("Q9 Trust Services Code Signing CA");
    maker = pki.Issue(makerRoot, "Halbrook, Inc.", {.eku = {"codeSigning"}});
    // Same subject and issuer as maker, but its serial and key are not in maker-signers.conf
    // below.
    makerNoKey = pki.Issue(makerRoot, "Halbrook, Inc.", {.eku = {"codeSigning"}});
    publisher = pki.Issue(root, "Halbrook", {.eku = {"codeSigning"}});
    thirdParty = pki.Issue(root, "Q9 Third Party", {.eku = {"codeSigning"}});
    // Shares subject and issuer with thirdParty, yet only thirdParty's certificate is copied into
    // the store.
    twin = pki.Issue(root, "Q9 Third Party", {.eku = {"codeSigning"}});
    expired = pki.Issue(root, "Halbrook", {.notBeforeDays = -60, .notAfterDays = -1, .eku = {"codeSigning"}});
    // This root is never copied into the store, so otherSigner's chain ends outside it.
    otherRoot = pki.MakeRoot("Q9 Other Root CA");
    otherSigner = pki.Issue(otherRoot, "Halbrook", {.eku = {"codeSigning"}});
    fs::create_directories(stores + "/machine/Root");
    fs::copy_file(root.certFile, stores + "/machine/Root/root.pem");
    fs::copy_file(makerRoot.certFile, stores + "/machine/Root/maker-root.pem");
    fs::create_directories(stores + "/machine/Q9QuenmarRoot");
    fs::copy_file(thirdParty.certFile, stores + "/machine/Q9QuenmarRoot/third.pem");
    WriteFile(stores + "/machine/maker-signers.conf",
              "# test maker\n"
              "signer = Halbrook, Inc. | Q9 Trust Services Code Signing CA\n"
              "key = " + maker.serialHex + " " + maker.pubKeyHex + "\n");

    WriteFile(pkg + "/src/a.txt", "hello\n");
    WriteFile(pkg + "/src/sub/b.txt", std::string(3000, 'b'));
    unsignedCab = pkg + "/unsigned.cab";
    MakeCabinet(unsignedCab, pkg + "/src", {"a.txt", "sub/b.txt"});
    makerCab = Sign(maker, "maker.cab");
    makerNoKeyCab = Sign(makerNoKey, "makernokey.cab");
    publisherCab = Sign(publisher, "publisher.cab");
    thirdPartyCab = Sign(thirdParty, "third.cab");
    twinCab = Sign(twin, "twin.cab");
    expiredCab = Sign(expired, "expired.cab");
    untrustedCab = Sign(otherSigner, "untrusted.cab");
    tamperedCab = pkg + "/tampered.cab";
    std::string data = ReadFile(publisherCab);
    // XOR with a nonzero mask always changes the byte and keeps the length.
    data[150] ^= 0x11;
    WriteFile(tamperedCab, data);
  }
};

}  // namespace q9test
