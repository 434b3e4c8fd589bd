/*
 * Makes RSA keys and X.509 certificates for tests, keeps them as PEM files in one folder, and
 * packs and signs files with command line tools. MakeRoot and Issue both go through Make, which
 * builds and signs a certificate, and Write, which stores it and returns an Identity with the file
 * paths. Issue reads the issuer back from those files, so they must stay in place as long as it is
 * to issue. The signing functions hand the same paths to the tools through Run, and Quote keeps
 * each path one shell word.
 */
#include "test_pki.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace q9test {
namespace fs = std::filesystem;

namespace {

struct Made {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
};

// The caller owns the key and frees it with EVP_PKEY_free.
EVP_PKEY* NewKey(int bits) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits);
  EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  return key;
}

// The value is in OpenSSL's configuration syntax; one it cannot parse adds no extension. The
// context gives access to both certificates: "hash" needs the subject's public key, "keyid" the
// issuer's key identifier.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (ext) {
    X509_add_ext(cert, ext, -1);
    // X509_add_ext has added a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
  }
}

std::string Hex(const unsigned char* p, std::size_t n, bool upper) {
  static const char* lo = "0123456789abcdef";
  static const char* up = "0123456789ABCDEF";
  const char* d = upper ? up : lo;
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

std::string PemOf(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // The bytes belong to the BIO and must be copied before it is freed.
  std::string s(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

std::string PemOf(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted and can be read without a passphrase.
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

// issuerChain holds the PEM certificates above this one, nearest issuer first, and is empty for a
// root. The chain file puts the certificate itself in front of them, which makes it the
// issuerChain of whatever this identity issues.
Identity Write(const std::string& dir, const std::string& cn, X509* cert, EVP_PKEY* key, const std::string& issuerChain) {
  Identity id;
  id.name = cn;
  // Several certificates may share a name: the serial keeps their files apart.
  std::string stem = dir + "/" + cn + "-" + std::to_string(ASN1_INTEGER_get(X509_get0_serialNumber(cert)));
  for (char& c : stem) if (c == ' ' || c == ',') c = '_';
  id.certFile = stem + ".crt";
  id.keyFile = stem + ".key";
  id.chainFile = stem + ".chain.pem";
  id.issuersFile = stem + ".issuers.pem";
  WriteFile(id.issuersFile, issuerChain);
  WriteFile(id.certFile, PemOf(cert));
  WriteFile(id.keyFile, PemOf(key));
  WriteFile(id.chainFile, PemOf(cert) + issuerChain);
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  // Upper case digits in whole bytes, while pubKeyHex below is lower case.
  char* hex = BN_bn2hex(bn);
  id.serialHex = hex;
  OPENSSL_free(hex);
  BN_free(bn);
  const unsigned char* bits = nullptr;
  int len = 0;
  // The content of the key's bit string without the algorithm identifier; it points into the
  // certificate and is not freed.
  X509_PUBKEY_get0_param(nullptr, &bits, &len, nullptr, X509_get_X509_PUBKEY(cert));
  id.pubKeyHex = Hex(bits, static_cast<std::size_t>(len), false);
  return id;
}

// Without an issuer the certificate is signed with its own key and names itself as issuer. The
// order matters: the public key must be set before the key identifier is hashed from it, and the
// signature comes last because it covers everything else.
Identity Make(const std::string& dir, long serialNo, const std::string& cn, const CertOptions& o, X509* issuer,
              EVP_PKEY* issuerKey, const std::string& issuerChain) {
  EVP_PKEY* key = NewKey(o.bits);
  X509* cert = X509_new();
  // The field counts from zero: 2 means version 3, the one that has extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serialNo);
  // Days from now, negative for the past: -1 becomes -86400 seconds, valid since yesterday.
  X509_gmtime_adj(X509_getm_notBefore(cert), o.notBeforeDays * 86400L);
  X509_gmtime_adj(X509_getm_notAfter(cert), o.notAfterDays * 86400L);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  if (!o.org.empty())
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(o.org.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Copies the name, so for a root the subject must be complete by now.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : cert;
  AddExt(cert, iss, NID_basic_constraints, o.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  AddExt(cert, iss, NID_key_usage, o.ca ? "critical,keyCertSign,cRLSign,digitalSignature" : "critical,digitalSignature");
  AddExt(cert, iss, NID_subject_key_identifier, "hash");
  if (issuer) AddExt(cert, iss, NID_authority_key_identifier, "keyid:always");
  if (!o.eku.empty()) {
    std::string list;
    for (const auto& e : o.eku) list += (list.empty() ? "" : ",") + e;
    AddExt(cert, iss, NID_ext_key_usage, list.c_str());
  }
  X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256());
  Identity id = Write(dir, cn, cert, key, issuerChain);
  X509_free(cert);
  EVP_PKEY_free(key);
  return id;
}

}  // namespace

// Reads the first certificate in the file; null when there is none or the file does not open. The
// caller frees it.
X509* LoadCert(const std::string& file) {
  FILE* f = std::fopen(file.c_str(), "rb");
  X509* x = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  return x;
}

EVP_PKEY* LoadKey(const std::string& file) {
  FILE* f = std::fopen(file.c_str(), "rb");
  EVP_PKEY* k = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  return k;
}

// The certificate's DER encoding, empty when the file cannot be loaded. Given a null pointer,
// i2d_X509 allocates the buffer itself, hence the OPENSSL_free.
std::vector<unsigned char> CertificateDer(const std::string& pemFile) {
  std::unique_ptr<X509, decltype(&X509_free)> x(LoadCert(pemFile), X509_free);
  unsigned char* der = nullptr;
  int n = x ? i2d_X509(x.get(), &der) : -1;
  if (n <= 0) return {};
  std::vector<unsigned char> out(der, der + n);
  OPENSSL_free(der);
  return out;
}

std::vector<unsigned char> SubjectNameDer(const std::string& pemFile) {
  std::unique_ptr<X509, decltype(&X509_free)> x(LoadCert(pemFile), X509_free);
  unsigned char* der = nullptr;
  int n = x ? i2d_X509_NAME(X509_get_subject_name(x.get()), &der) : -1;
  if (n <= 0) return {};
  std::vector<unsigned char> out(der, der + n);
  OPENSSL_free(der);
  return out;
}

Pki::Pki(std::string dir) : dir_(std::move(dir)) {
  fs::create_directories(dir_);
  // Serial numbers differ between PKIs too: an issuer and serial name one certificate.
  unsigned char r[3];
  RAND_bytes(r, sizeof r);
  // The bases lie 16 apart: a draw of 1 gives 0x100010 and a first certificate 0x100011. PKIs with
  // neighbouring draws share no number within their first 16 certificates.
  serial_ = 0x100000L + ((r[0] << 16) | (r[1] << 8) | r[2]) * 16L;
}

// A root is a CA whatever the options say.
Identity Pki::MakeRoot(const std::string& cn, CertOptions opts) {
  opts.ca = true;
  return Make(dir_, ++serial_, cn, opts, nullptr, nullptr, "");
}

// The options' ca is kept as given, so this makes intermediate CAs as well as end certificates.
Identity Pki::Issue(const Identity& issuer, const std::string& cn, CertOptions opts) {
  X509* ic = LoadCert(issuer.certFile);
  EVP_PKEY* ik = LoadKey(issuer.keyFile);
  Identity id = Make(dir_, ++serial_, cn, opts, ic, ik, ReadFile(issuer.chainFile));
  X509_free(ic);
  EVP_PKEY_free(ik);
  return id;
}

// Output is appended to what the string holds. The pipe is drained even without a string, or a
// talkative command could block on it. The redirection applies to the last command of the line
// only.
int Run(const std::string& cmd, std::string* output) {
  std::string full = cmd + " 2>&1";
  FILE* p = popen(full.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
    if (output) output->append(buf, n);
  int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// No shell takes part: arguments arrive as they are, and the program is looked up in PATH. Returns
// the exit code, -1 when it did not start or was ended by a signal.
int RunArgv(const std::vector<std::string>& argv, std::string* output) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2];
  // The child keeps only the copies made as 1 and 2, since dup2 does not carry the close-on-exec
  // flag over.
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  pid_t pid = -1;
  int err = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Must come before the reading: while this process holds a write end, the read never sees the
  // end of the output.
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0 && output) output->append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  // Checked only now so that both ends are closed on this way too; with no child the loop above
  // ends at once.
  if (err != 0) return -1;
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A quote closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q.push_back(c);
  }
  return q + "'";
}

void WriteFile(const std::string& path, const std::string& data) {
  fs::path p(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool MakeCabinet(const std::string& cab, const std::string& srcDir, const std::vector<std::string>& names, bool compress) {
  // The cd lets names be relative to srcDir; a relative cab path is then taken from there too.
  std::string cmd = "cd " + Quote(srcDir) + " && gcab -c" + std::string(compress ? " -z" : "") + " " + Quote(cab);
  for (const auto& n : names) cmd += " " + Quote(n);
  std::string out;
  return Run(cmd, &out) == 0;
}

// extra goes into the command unquoted, so it can hold several options, and the caller quotes what
// needs it.
bool SignCabinet(const std::string& in, const std::string& out, const Identity& signer, const std::string& extra) {
  std::string log;
  // After a failed run no older output can be taken for the new one.
  fs::remove(out);
  int rc = Run("osslsigncode sign -certs " + Quote(signer.chainFile) + " -key " + Quote(signer.keyFile) +
                   " -h sha256 " + extra + " -in " + Quote(in) + " -out " + Quote(out),
               &log);
  if (rc != 0) std::fprintf(stderr, "osslsigncode: %s\n", log.c_str());
  return rc == 0;
}

// Writes the signature beside the file as FILE.p7s, with the issuers' certificates in it; -binary
// keeps line ends from being converted before hashing.
bool SignDetached(const std::string& file, const Identity& signer) {
  std::string log;
  int rc = Run("openssl cms -sign -binary -md sha256 -in " + Quote(file) + " -signer " + Quote(signer.certFile) +
                   " -certfile " + Quote(signer.issuersFile) + " -inkey " + Quote(signer.keyFile) +
                   " -outform DER -out " + Quote(file + ".p7s"),
               &log);
  if (rc != 0) std::fprintf(stderr, "openssl cms: %s\n", log.c_str());
  return rc == 0;
}

}  // namespace q9test
