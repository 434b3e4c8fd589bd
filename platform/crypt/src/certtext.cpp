/*
 * Turns parts of a certificate context into strings for display, using OpenSSL for decoding and
 * formatting. Each public function first fetches the X509 behind the context and gives an empty or
 * false result when there is none. Names and times are borrowed from the certificate, while
 * decoded extensions, big numbers and converted strings are freed here.
 */
#include "crypt/certtext.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/x509v3.h>

#include <memory>

namespace q9crypt {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// What a print function wrote into a memory buffer.
template <class Print>
std::string Printed(Print print) {
  std::unique_ptr<BIO, BioFree> b(BIO_new(BIO_s_mem()));
  if (!b) return {};
  print(b.get());
  // The pointer refers to memory inside the BIO, so the text is copied before b is destroyed on
  // return.
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

X509_NAME* NameOf(X509* x, bool issuer) { return issuer ? X509_get_issuer_name(x) : X509_get_subject_name(x); }

// The length comes from the ASN.1 string, so an embedded NUL stays in the result instead of
// cutting it short.
std::string Text(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<std::size_t>(ASN1_STRING_length(s)));
}

}  // namespace

std::string CertNameLine(PCCERT_CONTEXT cert, bool issuer) {
  X509* x = CertContextX509(cert);
  if (!x) return {};
  // Clearing ASN1_STRFLGS_ESC_MSB keeps UTF-8 readable: é prints as itself and not as \C3\A9.
  return Printed([&](BIO* b) { X509_NAME_print_ex(b, NameOf(x, issuer), 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB); });
}

std::string CertCommonName(PCCERT_CONTEXT cert, bool issuer) {
  X509* x = CertContextX509(cert);
  if (!x) return {};
  X509_NAME* name = NameOf(x, issuer);
  // Searching from -1 finds the first common name; later ones are ignored.
  int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return {};
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
  std::string s = n > 0 ? std::string(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n)) : std::string();
  OPENSSL_free(utf8);
  return s;
}

std::vector<std::string> CertDnsNames(PCCERT_CONTEXT cert) {
  std::vector<std::string> out;
  X509* x = CertContextX509(cert);
  if (!x) return out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS) out.push_back(Text(g->d.dNSName));
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::string CertValidityText(PCCERT_CONTEXT cert, bool end) {
  X509* x = CertContextX509(cert);
  if (!x) return {};
  return Printed([&](BIO* b) { ASN1_TIME_print(b, end ? X509_get0_notAfter(x) : X509_get0_notBefore(x)); });
}

std::string CertSerialHex(PCCERT_CONTEXT cert) {
  X509* x = CertContextX509(cert);
  if (!x) return {};
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  // The digits run from the most significant byte, the reverse of SerialLsbFirst: serial 4660
  // gives 1234.
  char* hex = serial ? BN_bn2hex(serial) : nullptr;
  std::string s = hex ? hex : "";
  OPENSSL_free(hex);
  BN_free(serial);
  return s;
}

bool CertKeyUsageNames(PCCERT_CONTEXT cert, std::vector<std::string>* names) {
  X509* x = CertContextX509(cert);
  auto* eku = x ? static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr)) : nullptr;
  // False means that the extension is absent or unreadable. Since names may be null, a caller can
  // test for presence alone.
  if (!eku) return false;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
    char name[128];
    // The final 0 lets OpenSSL use its own name for a known identifier; unknown ones come out in
    // dotted form.
    OBJ_obj2txt(name, sizeof(name), sk_ASN1_OBJECT_value(eku, i), 0);
    if (names) names->push_back(name);
  }
  sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
  return true;
}

std::string CertAlias(PCCERT_CONTEXT cert) {
  X509* x = CertContextX509(cert);
  int len = 0;
  const unsigned char* alias = x ? X509_alias_get0(x, &len) : nullptr;
  return alias && len > 0 ? std::string(reinterpret_cast<const char*>(alias), static_cast<std::size_t>(len)) : std::string();
}

}  // namespace q9crypt
