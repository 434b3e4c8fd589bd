// Throw-away certificates for tests: a CA, code-signing signers under it,
// and packages signed with them (gcab + osslsigncode, openssl cms).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "temp_dir.h"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace q9test {

struct Identity {
  std::string name;      // common name
  std::string certFile;  // PEM certificate
  std::string keyFile;   // PEM private key
  std::string chainFile; // PEM certificate followed by its issuers
  std::string issuersFile; // PEM issuers only (empty file for a root)
  std::string serialHex; // serial number, big-endian hex as openssl prints it
  std::string pubKeyHex; // lower-case hex of the DER public key bits
};

struct CertOptions {
  long notBeforeDays = -1;  // relative to now
  long notAfterDays = 365;
  bool ca = false;
  std::vector<std::string> eku = {};  // "codeSigning", "clientAuth", "serverAuth", "timeStamping"; empty: no extension
  std::string org = {};
  int bits = 2048;
};

class Pki {
 public:
  explicit Pki(std::string dir);
  const std::string& dir() const { return dir_; }
  // A self-signed CA.
  Identity MakeRoot(const std::string& cn, CertOptions opts = {});
  // A certificate issued by `issuer`.
  Identity Issue(const Identity& issuer, const std::string& cn, CertOptions opts);

 private:
  std::string dir_;
  long serial_ = 0x1000;
};

// A PEM certificate or private key read from a file (null when it cannot be
// read); the caller frees it.
X509* LoadCert(const std::string& file);
EVP_PKEY* LoadKey(const std::string& file);
// The DER bytes of the PEM certificate, and of its subject name; empty when
// the file cannot be read.
std::vector<unsigned char> CertificateDer(const std::string& pemFile);
std::vector<unsigned char> SubjectNameDer(const std::string& pemFile);

// Runs a command line through the shell, output appended to `log` when given;
// answers the exit status.
int Run(const std::string& cmd, std::string* output = nullptr);
std::string Quote(const std::string& s);
// Runs a program by argument vector (found on PATH), stdout and stderr
// appended to `output` when given; answers the exit status, -1 when it could
// not run or did not exit.
int RunArgv(const std::vector<std::string>& argv, std::string* output = nullptr);

// Writes a file (folders created).
void WriteFile(const std::string& path, const std::string& data);
std::string ReadFile(const std::string& path);

// gcab -c: a cabinet of the files in `srcDir` named relative to it.
bool MakeCabinet(const std::string& cab, const std::string& srcDir, const std::vector<std::string>& names,
                 bool compress = true);
// osslsigncode sign; `extra` is added to the command line.
bool SignCabinet(const std::string& in, const std::string& out, const Identity& signer, const std::string& extra = "");
// openssl cms -sign: FILE.p7s beside the file.
bool SignDetached(const std::string& file, const Identity& signer);

}  // namespace q9test
