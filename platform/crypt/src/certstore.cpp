/*
 * Keeps certificate stores as folders of PEM, DER and PKCS#12 files and turns them into OpenSSL
 * objects. A location and a name resolve to a folder, the files in it are parsed by extension in
 * sorted order, and the result is a flat list of certificates with source file and, where found,
 * private key. The writer goes the other way and saves one certificate under its SHA-1 thumbprint.
 * The root and disallowed lists join the machine and user stores and are read from disk again on
 * every call.
 */
#include "crypt/certstore.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

#include <openssl/pem.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

namespace q9crypt {
namespace fs = std::filesystem;

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

BioPtr MemBio(const std::string& data) { return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size()))); }

// Every certificate of a PEM or DER text, and the first private key in it.
void ParseCertFile(const std::string& data, std::vector<X509Ptr>& certs, PKeyPtr& key) {
  if (data.find("-----BEGIN") != std::string::npos) {
    BioPtr bio = MemBio(data);
    while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.emplace_back(x);
    // The loop ends on a read error, at the latest when the text runs out, so that error is
    // cleared here. The key is read through a second BIO because the first is used up and the key
    // may stand before the certificates.
    ERR_clear_error();
    BioPtr kbio = MemBio(data);
    // With no callback, OpenSSL takes the last argument as the passphrase, so an encrypted key
    // causes no prompt on the terminal.
    key.reset(PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, const_cast<char*>("")));
  } else {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
    if (X509* x = d2i_X509(nullptr, &p, static_cast<long>(data.size()))) certs.emplace_back(x);
  }
  ERR_clear_error();
}

void ParsePkcs12(const std::string& data, const std::string& file, std::vector<StoreItem>& out) {
  BioPtr bio = MemBio(data);
  PKCS12* p12 = d2i_PKCS12_bio(bio.get(), nullptr);
  if (!p12) {
    ERR_clear_error();
    return;
  }
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* ca = nullptr;
  if (PKCS12_parse(p12, "", &key, &cert, &ca) || PKCS12_parse(p12, nullptr, &key, &cert, &ca)) {
    // The item takes ownership of cert and key; a key that came without a certificate is freed
    // instead.
    if (cert) out.push_back({X509Ptr(cert), PKeyPtr(key), file});
    else EVP_PKEY_free(key);
    // These are copies because the stack is freed together with its contents right after.
    for (int i = 0; ca && i < sk_X509_num(ca); ++i) out.push_back({X509Ptr(X509_dup(sk_X509_value(ca, i))), nullptr, file});
    sk_X509_pop_free(ca, X509_free);
  }
  ERR_clear_error();
  PKCS12_free(p12);
}

bool KeyMatches(X509* cert, EVP_PKEY* key) { return key && X509_check_private_key(cert, key) == 1; }

std::vector<X509Ptr> ReadCertsOf(const std::string& path) {
  std::vector<X509Ptr> certs;
  PKeyPtr key;
  ParseCertFile(ReadAll(path), certs, key);
  return certs;
}

std::string SystemBundle() {
  std::string f = Env("SSL_CERT_FILE");
  if (!f.empty()) return f;
  return X509_get_default_cert_file();
}

std::vector<X509Ptr> StoreCerts(StoreLocation loc, const char* name) {
  std::vector<X509Ptr> out;
  for (auto& item : ReadStoreFolder(StoreFolder(loc, name))) out.push_back(std::move(item.cert));
  return out;
}

}  // namespace

std::string StoreRoot(StoreLocation location) {
  // The override wins for both locations: with Q9_CERTSTORE_ROOT set to /t, the machine root is
  // /t/machine and the user root /t/user.
  std::string root = Env("Q9_CERTSTORE_ROOT");
  if (!root.empty()) return root + (location == StoreLocation::LocalMachine ? "/machine" : "/user");
  if (location == StoreLocation::LocalMachine) return "/etc/q9/certstores";
  std::string config = Env("XDG_CONFIG_HOME");
  if (config.empty()) config = Env("HOME") + "/.config";
  return config + "/q9/certstores";
}

std::string StoreFolder(StoreLocation location, const std::string& name) { return StoreRoot(location) + "/" + name; }

std::vector<StoreItem> ReadStoreFolder(const std::string& folder) {
  std::vector<StoreItem> out;
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) files.push_back(it->path());
  }
  // Directory iteration has no defined order, so sorting keeps the order of the result stable
  // between runs.
  std::sort(files.begin(), files.end());
  for (const fs::path& p : files) {
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext == ".p12" || ext == ".pfx") {
      ParsePkcs12(ReadAll(p.string()), p.string(), out);
    } else if (ext == ".pem" || ext == ".crt" || ext == ".cer") {
      std::vector<X509Ptr> certs;
      PKeyPtr key;
      ParseCertFile(ReadAll(p.string()), certs, key);
      // A key inside the file wins; otherwise site.pem looks for site.key beside it.
      if (!key) {
        fs::path keyFile = p;
        keyFile.replace_extension(".key");
        if (fs::exists(keyFile, ec)) {
          std::vector<X509Ptr> none;
          ParseCertFile(ReadAll(keyFile.string()), none, key);
        }
      }
      for (auto& c : certs) {
        PKeyPtr k;
        // In a chain file only the certificate that fits the key gets it; the others carry a null
        // key.
        if (key && KeyMatches(c.get(), key.get())) {
          // k becomes a second owner of the same key, so it needs a reference of its own.
          EVP_PKEY_up_ref(key.get());
          k.reset(key.get());
        }
        out.push_back({std::move(c), std::move(k), p.string()});
      }
    }
  }
  return out;
}

bool WriteStoreCertificate(const std::string& folder, X509* cert) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    // CertAddCertificateContextToStore reports failures from errno, so the error code is copied
    // there.
    errno = ec.value();
    return false;
  }
  unsigned char md[20];
  unsigned int len = 0;
  X509_digest(cert, EVP_sha1(), md, &len);
  char name[41];
  // Each step writes two digits and a terminator that the next step overwrites: 20 bytes give 40
  // digits, plus the last terminator 41.
  for (unsigned i = 0; i < len; ++i) std::snprintf(name + 2 * i, 3, "%02X", md[i]);
  std::string path = folder + "/" + name + ".pem";
  // The extension becomes .tmp, which ReadStoreFolder skips, so a half-written file is not loaded.
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return false;
  bool ok = PEM_write_X509(f, cert) == 1;
  // fclose stands first so that the file is closed even after a failed write, and because it can
  // itself report a failed flush.
  ok = (std::fclose(f) == 0) && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

std::vector<X509Ptr> TrustedRoots() {
  std::vector<X509Ptr> out = StoreCerts(StoreLocation::LocalMachine, "Root");
  for (auto& c : StoreCerts(StoreLocation::CurrentUser, "Root")) out.push_back(std::move(c));
  for (auto& c : ReadCertsOf(SystemBundle())) out.push_back(std::move(c));
  return out;
}

std::vector<X509Ptr> DisallowedCertificates() {
  std::vector<X509Ptr> out = StoreCerts(StoreLocation::LocalMachine, "Disallowed");
  for (auto& c : StoreCerts(StoreLocation::CurrentUser, "Disallowed")) out.push_back(std::move(c));
  return out;
}

}  // namespace q9crypt
