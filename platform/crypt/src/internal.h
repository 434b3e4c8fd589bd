// Shared inside the crypt layer: the objects behind the handles, and the
// reading of a file's signature.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "crypt/certstore.h"
#include "crypt/wincrypt.h"

namespace q9crypt::detail {

struct CertImpl : CERT_CONTEXT {
  CERT_INFO info{};
  std::vector<BYTE> der, serial, issuer, subject, pubkey, pkParams;
  std::string sigAlgOid, pkAlgOid;
  X509* x509 = nullptr;
  EVP_PKEY* key = nullptr;
  std::atomic<int> refs{1};
  ~CertImpl();
};

// Takes a reference on x (and key when given).
CertImpl* NewCert(X509* x, EVP_PKEY* key, HCERTSTORE store);
inline CertImpl* Impl(PCCERT_CONTEXT c) { return const_cast<CertImpl*>(static_cast<const CertImpl*>(c)); }

struct StoreImpl {
  std::vector<CertImpl*> certs;  // one reference each
  std::string folder;            // empty for a message's store
  bool readOnly = true;
};

struct P7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
using PKCS7Ptr = std::unique_ptr<PKCS7, P7Free>;

struct MsgImpl {
  PKCS7Ptr p7;
};

// A read-only view of a whole file.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();
  // By descriptor (kept open by the caller) or, when fd < 0, by path.
  // False with errno set.
  bool Open(const std::string& path, int fd);
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;
};

enum class SigKind { None, Cabinet, Detached };

struct FileSignature {
  SigKind kind = SigKind::None;
  PKCS7Ptr p7;
  bool malformed = false;      // a signature is there but cannot be read
  std::uint32_t sigpos = 0;    // cabinet: where the signature starts
};

// Cabinet: the signature in the reserve area; other files: FILE.p7s.
FileSignature ReadFileSignature(const std::string& path, const MappedFile& file);

// The Authenticode digest of a signed cabinet (empty when its layout is
// broken).
std::vector<std::uint8_t> CabinetDigest(const MappedFile& file, std::uint32_t sigpos, const EVP_MD* md);

// Bytes of an INTEGER's content, least significant first.
std::vector<BYTE> SerialLsbFirst(const ASN1_INTEGER* serial);
std::vector<BYTE> NameDer(const X509_NAME* name);
std::string OidText(const ASN1_OBJECT* obj);
// The UTF-8 simple display name of a name (CN, else OU, else O, else e-mail).
std::string SimpleDisplayName(const X509_NAME* name);

}  // namespace q9crypt::detail
