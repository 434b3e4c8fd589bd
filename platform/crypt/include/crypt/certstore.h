// Where certificate stores live and how they are read. One format for the
// whole suite (signature checks, trusted publishers, client certificates):
// a store is a folder named after the store; each file in it is
//   NAME.pem / NAME.crt / NAME.cer  a certificate (PEM or DER); a PEM file may
//                                   also carry its private key,
//   NAME.key                        the private key of NAME.pem/.crt/.cer,
//   NAME.p12 / NAME.pfx             a PKCS#12 bundle with an empty password.
// Locations:
//   machine  $Q9_CERTSTORE_ROOT/machine/NAME, else /etc/q9/certstores/NAME
//   user     $Q9_CERTSTORE_ROOT/user/NAME, else $XDG_CONFIG_HOME/q9/certstores/NAME
//            ($HOME/.config when XDG_CONFIG_HOME is not set)
// The "Root" store of either location is also completed by the system's CA
// bundle when trust is built (TrustedRoots).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "win/types.h"

namespace q9crypt {

enum class StoreLocation { CurrentUser, LocalMachine };

// Folder of the machine's or user's store root (no store name), without a trailing '/'.
std::string StoreRoot(StoreLocation location);
std::string StoreFolder(StoreLocation location, const std::string& name);

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

struct StoreItem {
  X509Ptr cert;
  PKeyPtr key;       // null when the store holds no key for it
  std::string file;  // the file it came from
};

// Reads every certificate of a store folder, in file-name order. A missing
// folder is an empty store; unreadable files are passed over.
std::vector<StoreItem> ReadStoreFolder(const std::string& folder);

// Writes a certificate into a store folder as PEM (file named after its SHA-1
// thumbprint), creating the folder. False with errno set on failure.
bool WriteStoreCertificate(const std::string& folder, X509* cert);

// The certificates that end a trusted chain: the "Root" stores of the machine
// and the user, and the system CA bundle (SSL_CERT_FILE, else the default).
std::vector<X509Ptr> TrustedRoots();
// The certificates explicitly distrusted: the "Disallowed" stores of the
// machine and the user.
std::vector<X509Ptr> DisallowedCertificates();

}  // namespace q9crypt
