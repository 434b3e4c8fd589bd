// Reading and checking file signatures: the Authenticode signature of a
// cabinet (digest over the cabinet as Authenticode defines it for cabinets,
// signer's signature, signer chain, time stamp as a counter-signature or an
// RFC 3161 token) and the detached CMS signature FILE.p7s of programs and
// libraries.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ts.h>
#include <openssl/x509v3.h>

#include "crypt/wintrust.h"
#include "der.h"
#include "internal.h"
#include "win/codepage.h"

// Outside the layer's namespace, where PKCS7_SIGNER_INFO is OpenSSL's type.
static PKCS7_SIGNER_INFO* SignerAt(PKCS7* p7, int index) {
  STACK_OF(PKCS7_SIGNER_INFO)* sis = PKCS7_get_signer_info(p7);
  return sis && index >= 0 && index < sk_PKCS7_SIGNER_INFO_num(sis) ? sk_PKCS7_SIGNER_INFO_value(sis, index) : nullptr;
}

namespace q9crypt {
using namespace detail;

namespace {

std::uint32_t Le32(const std::uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24); }
std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

constexpr std::uint16_t kPrevCabinet = 0x0001;
constexpr std::uint16_t kNextCabinet = 0x0002;
constexpr std::uint16_t kReservePresent = 0x0004;

bool IsCabinet(const MappedFile& f) { return f.size() >= 36 && std::memcmp(f.data(), "MSCF", 4) == 0; }

// Position and length of the signature that the reserve area points at; false
// when the cabinet carries no signature header.
bool CabinetSignatureArea(const MappedFile& f, std::uint32_t& pos, std::uint32_t& len) {
  if (f.size() < 60) return false;
  std::uint16_t flags = Le16(f.data() + 30);
  if (!(flags & kReservePresent)) return false;
  if (Le32(f.data() + 36) != 20 || Le32(f.data() + 40) != 0x00100000) return false;
  pos = Le32(f.data() + 44);
  len = Le32(f.data() + 48);
  return pos != 0 || len != 0;
}

PKCS7Ptr ParsePkcs7(const std::uint8_t* p, std::size_t n) {
  if (n > 5 && std::memcmp(p, "-----", 5) == 0) {
    BIO* bio = BIO_new_mem_buf(p, static_cast<int>(n));
    PKCS7* p7 = PEM_read_bio_PKCS7(bio, nullptr, nullptr, nullptr);
    if (!p7) {
      ERR_clear_error();
      // "openssl cms -outform PEM" writes a CMS header; the content is the same.
      BIO_free(bio);
      bio = BIO_new_mem_buf(p, static_cast<int>(n));
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* data = nullptr;
      long len = 0;
      if (PEM_read_bio(bio, &name, &header, &data, &len) == 1) {
        const unsigned char* q = data;
        p7 = d2i_PKCS7(nullptr, &q, len);
      }
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
    }
    BIO_free(bio);
    ERR_clear_error();
    return PKCS7Ptr(p7);
  }
  const unsigned char* q = p;
  PKCS7* p7 = d2i_PKCS7(nullptr, &q, static_cast<long>(n));
  ERR_clear_error();
  return PKCS7Ptr(p7);
}

std::string ReadSmallFile(const std::string& path, bool& exists) {
  std::ifstream in(path, std::ios::binary);
  exists = static_cast<bool>(in);
  return exists ? std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) : std::string();
}

// --- signature checks --------------------------------------------------------

// The DER value of the signed content: for Authenticode, the inside of the
// SpcIndirectDataContent SEQUENCE (what the messageDigest attribute covers).
bool SignedContent(PKCS7* p7, std::vector<std::uint8_t>& whole, std::vector<std::uint8_t>& inner) {
  PKCS7* contents = p7->d.sign->contents;
  if (!contents || OidText(contents->type) != "1.3.6.1.4.1.311.2.1.4") return false;
  ASN1_TYPE* other = contents->d.other;
  if (!other || other->type != V_ASN1_SEQUENCE || !other->value.sequence) return false;
  const std::uint8_t* p = other->value.sequence->data;
  std::size_t n = static_cast<std::size_t>(other->value.sequence->length);
  der::Tlv seq;
  if (!der::Read(p, p + n, seq) || seq.tag != 0x30) return false;
  whole.assign(p, p + seq.total);
  inner.assign(seq.value, seq.value + seq.length);
  return true;
}

// SpcIndirectDataContent ::= SEQUENCE { data, messageDigest DigestInfo }
bool IndirectDigest(const std::vector<std::uint8_t>& whole, const EVP_MD*& md, std::vector<std::uint8_t>& digest) {
  der::Tlv seq, data, digestInfo, alg, oid, value;
  if (!der::Read(whole.data(), whole.data() + whole.size(), seq)) return false;
  der::Reader r(seq);
  if (!r.Next(data) || !r.Next(digestInfo) || digestInfo.tag != 0x30) return false;
  der::Reader d(digestInfo);
  if (!d.Next(alg) || alg.tag != 0x30 || !d.Next(value) || value.tag != 0x04) return false;
  der::Reader a(alg);
  if (!a.Next(oid) || oid.tag != 0x06) return false;
  const unsigned char* op = oid.start;
  ASN1_OBJECT* obj = d2i_ASN1_OBJECT(nullptr, &op, static_cast<long>(oid.total));
  if (!obj) {
    ERR_clear_error();
    return false;
  }
  md = EVP_get_digestbyobj(obj);
  ASN1_OBJECT_free(obj);
  digest.assign(value.value, value.value + value.length);
  return md != nullptr;
}

std::vector<std::uint8_t> Digest(const EVP_MD* md, const std::uint8_t* p, std::size_t n) {
  std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (!EVP_Digest(p, n, out.data(), &len, md, nullptr)) return {};
  out.resize(len);
  return out;
}

X509* SignerCert(PKCS7* p7, ::PKCS7_SIGNER_INFO* si) {
  STACK_OF(X509)* certs = p7->d.sign->cert;
  return certs ? X509_find_by_issuer_and_serial(certs, si->issuer_and_serial->issuer, si->issuer_and_serial->serial)
               : nullptr;
}

// Checks a signer's signature over `content`: through its authenticated
// attributes (messageDigest) when it has them, else directly. Either way the
// content is read once, where it lies (a program's mapping, say): no copy.
LONG CheckSignerSignature(::PKCS7_SIGNER_INFO* si, X509* cert, const std::uint8_t* content, std::size_t n) {
  const EVP_MD* md = EVP_get_digestbyobj(si->digest_alg->algorithm);
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (!md || !key) return NTE_BAD_SIGNATURE;
  const unsigned char* signedBytes = content;
  std::size_t signedLength = n;
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> attributes(nullptr,
                                                                      [](unsigned char* p) { OPENSSL_free(p); });
  if (si->auth_attr && sk_X509_ATTRIBUTE_num(si->auth_attr) > 0) {
    ASN1_OCTET_STRING* mdAttr = PKCS7_digest_from_attributes(si->auth_attr);
    std::vector<std::uint8_t> actual = Digest(md, content, n);
    if (!mdAttr || actual.size() != static_cast<std::size_t>(mdAttr->length) ||
        std::memcmp(actual.data(), mdAttr->data, actual.size()) != 0)
      return TRUST_E_BAD_DIGEST;
    unsigned char* buf = nullptr;
    int len = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(si->auth_attr), &buf, ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
    attributes.reset(buf);
    if (len <= 0) return NTE_BAD_SIGNATURE;
    signedBytes = buf;
    signedLength = static_cast<std::size_t>(len);
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, si->enc_digest->data, static_cast<std::size_t>(si->enc_digest->length),
                             signedBytes, signedLength) == 1;
  EVP_MD_CTX_free(ctx);
  ERR_clear_error();
  return ok ? 0 : NTE_BAD_SIGNATURE;
}

bool SigningTimeOf(::PKCS7_SIGNER_INFO* si, std::int64_t& when) {
  ASN1_TYPE* t = PKCS7_get_signed_attribute(si, NID_pkcs9_signingTime);
  if (!t || (t->type != V_ASN1_UTCTIME && t->type != V_ASN1_GENERALIZEDTIME)) return false;
  struct tm tm {};
  if (ASN1_TIME_to_tm(t->value.utctime, &tm) != 1) return false;
  when = static_cast<std::int64_t>(timegm(&tm));
  return true;
}

struct ChainResult {
  bool signatureFailure = false, untrustedRoot = false, chaining = false, expired = false, usage = false;
};

int CollectErrors(int ok, X509_STORE_CTX* ctx) {
  if (ok) return 1;
  auto* r = static_cast<ChainResult*>(X509_STORE_CTX_get_app_data(ctx));
  switch (X509_STORE_CTX_get_error(ctx)) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      r->expired = true;
      break;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      r->untrustedRoot = true;
      break;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      r->signatureFailure = true;
      break;
    case X509_V_ERR_INVALID_PURPOSE:
      r->usage = true;
      break;
    default:
      r->chaining = true;
      break;
  }
  return 1;  // go on, so that every fault of the chain is seen
}

// Verifies a certificate's chain to the trusted roots at the given time.
// Answers 0 or the trust number of the gravest fault.
LONG CheckChain(X509* leaf, STACK_OF(X509)* untrusted, std::int64_t at, bool codeSigning,
                const std::vector<X509Ptr>& roots, const std::vector<X509Ptr>& disallowed) {
  for (const auto& d : disallowed) {
    if (X509_cmp(d.get(), leaf) == 0) return TRUST_E_EXPLICIT_DISTRUST;
  }
  X509_STORE* store = X509_STORE_new();
  for (const auto& r : roots) X509_STORE_add_cert(store, r.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  ChainResult result;
  LONG answer = 0;
  if (!store || !ctx || X509_STORE_CTX_init(ctx, store, leaf, untrusted) != 1) {
    answer = CERT_E_CHAINING;
  } else {
    X509_STORE_CTX_set_app_data(ctx, &result);
    X509_STORE_CTX_set_verify_cb(ctx, CollectErrors);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(at));
    if (X509_verify_cert(ctx) != 1 && !result.signatureFailure && !result.untrustedRoot && !result.expired)
      result.chaining = true;
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
    for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
      for (const auto& d : disallowed) {
        if (X509_cmp(d.get(), sk_X509_value(chain, i)) == 0) answer = TRUST_E_EXPLICIT_DISTRUST;
      }
    }
  }
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  ERR_clear_error();
  if (answer) return answer;
  if (result.signatureFailure) return TRUST_E_CERT_SIGNATURE;
  if (result.untrustedRoot) return CERT_E_UNTRUSTEDROOT;
  if (result.chaining) return CERT_E_CHAINING;
  if (result.expired) return CERT_E_EXPIRED;
  if (codeSigning) {
    // A signer that names its uses must name code signing.
    auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(leaf, NID_ext_key_usage, nullptr, nullptr));
    if (eku) {
      bool found = false;
      for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
        int nid = OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, i));
        found = found || nid == NID_code_sign || nid == NID_anyExtendedKeyUsage;
      }
      sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
      if (!found) return CERT_E_WRONG_USAGE;
    }
  }
  return result.usage ? CERT_E_WRONG_USAGE : 0;
}

bool AsnTimeOf(const ASN1_TIME* t, std::int64_t& when) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return false;
  when = static_cast<std::int64_t>(timegm(&tm));
  return true;
}

// The time of a valid counter-signature (time stamp) of the signer, when the
// signature carries one whose signer chains to a trusted root; an invalid or
// untrusted time stamp is disregarded (the signer is then judged now).
bool CounterSignatureTime(PKCS7* p7, ::PKCS7_SIGNER_INFO* si, ASN1_TYPE* cs, const std::vector<X509Ptr>& roots,
                          const std::vector<X509Ptr>& disallowed, std::int64_t& when) {
  if (cs->type != V_ASN1_SEQUENCE) return false;
  const unsigned char* p = cs->value.sequence->data;
  ::PKCS7_SIGNER_INFO* ts = d2i_PKCS7_SIGNER_INFO(nullptr, &p, cs->value.sequence->length);
  if (!ts) {
    ERR_clear_error();
    return false;
  }
  bool ok = false;
  X509* tsCert = SignerCert(p7, ts);
  std::int64_t at = 0;
  if (tsCert && SigningTimeOf(ts, at) &&
      CheckSignerSignature(ts, tsCert, si->enc_digest->data, static_cast<std::size_t>(si->enc_digest->length)) == 0 &&
      CheckChain(tsCert, p7->d.sign->cert, at, false, roots, disallowed) == 0) {
    when = at;
    ok = true;
  }
  PKCS7_SIGNER_INFO_free(ts);
  return ok;
}

// The time-stamp token of RFC 3161 that Authenticode keeps as the signer's
// unsigned attribute 1.3.6.1.4.1.311.3.3.1 (a ContentInfo); null when absent
// or unreadable.
PKCS7Ptr Rfc3161Token(::PKCS7_SIGNER_INFO* si) {
  for (int i = 0; i < sk_X509_ATTRIBUTE_num(si->unauth_attr); ++i) {
    X509_ATTRIBUTE* attr = sk_X509_ATTRIBUTE_value(si->unauth_attr, i);
    if (OidText(X509_ATTRIBUTE_get0_object(attr)) != "1.3.6.1.4.1.311.3.3.1") continue;
    ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attr, 0);
    if (!value || value->type != V_ASN1_SEQUENCE || !value->value.sequence) return nullptr;
    const unsigned char* p = value->value.sequence->data;
    PKCS7* token = d2i_PKCS7(nullptr, &p, value->value.sequence->length);
    ERR_clear_error();
    return PKCS7Ptr(token);
  }
  return nullptr;
}

// The time of a valid RFC 3161 token of the signer: the token's signature and
// its signing-certificate attribute, its signer's chain to a trusted root for
// time stamping (at the stamp's time, as for counter-signatures), its message
// imprint over the signer's signature value, and a time inside the signer
// certificate's validity. Any fault leaves the token disregarded.
bool Rfc3161Time(PKCS7* p7, ::PKCS7_SIGNER_INFO* si, X509* signer, const std::vector<X509Ptr>& roots,
                 const std::vector<X509Ptr>& disallowed, std::int64_t& when) {
  PKCS7Ptr token = Rfc3161Token(si);
  if (!token) return false;
  TS_TST_INFO* info = PKCS7_to_TS_TST_INFO(token.get());
  std::int64_t at = 0, notBefore = 0, notAfter = 0;
  bool timed = info && AsnTimeOf(TS_TST_INFO_get_time(info), at);
  TS_TST_INFO_free(info);
  if (!timed || !AsnTimeOf(X509_get0_notBefore(signer), notBefore) ||
      !AsnTimeOf(X509_get0_notAfter(signer), notAfter) || at < notBefore || at > notAfter) {
    ERR_clear_error();
    return false;
  }

  // The token's signer and intermediates may come with the token or with the
  // signature around it.
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> certs(sk_X509_new_null(),
                                                                   [](STACK_OF(X509)* s) { sk_X509_free(s); });
  for (STACK_OF(X509)* from : {token->d.sign->cert, p7->d.sign->cert}) {
    for (int i = 0; certs && i < sk_X509_num(from); ++i) sk_X509_push(certs.get(), sk_X509_value(from, i));
  }
  X509* tsCert = nullptr;
  if (STACK_OF(X509)* signers = certs ? PKCS7_get0_signers(token.get(), certs.get(), 0) : nullptr) {
    if (sk_X509_num(signers) == 1) tsCert = sk_X509_value(signers, 0);
    sk_X509_free(signers);
  }
  // The context owns its store, certificates and data.
  std::unique_ptr<TS_VERIFY_CTX, void (*)(TS_VERIFY_CTX*)> ctx(TS_VERIFY_CTX_new(), TS_VERIFY_CTX_free);
  bool ok = false;
  if (ctx && tsCert) {
    TS_VERIFY_CTX_set_flags(ctx.get(), TS_VFY_SIGNATURE | TS_VFY_VERSION | TS_VFY_DATA);
    TS_VERIFY_CTX_set_certs(ctx.get(), X509_chain_up_ref(certs.get()));
    X509_STORE* store = TS_VERIFY_CTX_set_store(ctx.get(), X509_STORE_new());
    for (std::size_t i = 0; store && i < roots.size(); ++i) X509_STORE_add_cert(store, roots[i].get());
    if (store) X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(store), static_cast<time_t>(at));
    BIO* data = TS_VERIFY_CTX_set_data(ctx.get(), BIO_new_mem_buf(si->enc_digest->data, si->enc_digest->length));
    // Signature, signing-certificate attribute, chain for time stamping,
    // version, and the imprint over the signer's signature value.
    ok = store && data && TS_RESP_verify_token(ctx.get(), token.get()) == 1 &&
         // The house check of the same chain knows the distrusted certificates.
         CheckChain(tsCert, certs.get(), at, false, roots, disallowed) == 0;
  }
  ERR_clear_error();
  if (ok) when = at;
  return ok;
}

// The time the signer is judged at: that of its time stamp when one is valid.
// A counter-signature, when there is one, decides alone; otherwise an RFC 3161
// token may.
bool TimeStamp(PKCS7* p7, ::PKCS7_SIGNER_INFO* si, X509* signer, const std::vector<X509Ptr>& roots,
               const std::vector<X509Ptr>& disallowed, std::int64_t& when) {
  if (ASN1_TYPE* cs = PKCS7_get_attribute(si, NID_pkcs9_countersignature))
    return CounterSignatureTime(p7, si, cs, roots, disallowed, when);
  return Rfc3161Time(p7, si, signer, roots, disallowed, when);
}

std::mutex g_promptLock;
TrustPrompt g_prompt;

}  // namespace

namespace detail {

FileSignature ReadFileSignature(const std::string& path, const MappedFile& file) {
  FileSignature out;
  if (IsCabinet(file)) {
    std::uint32_t pos = 0, len = 0;
    if (!CabinetSignatureArea(file, pos, len)) return out;
    out.kind = SigKind::Cabinet;
    out.sigpos = pos;
    if (pos >= file.size() || len == 0 || len > file.size() - pos) {
      out.malformed = true;
      return out;
    }
    out.p7 = ParsePkcs7(file.data() + pos, len);
    out.malformed = !out.p7 || !PKCS7_type_is_signed(out.p7.get());
    return out;
  }
  bool exists = false;
  std::string sig = ReadSmallFile(path + ".p7s", exists);
  if (!exists) return out;
  out.kind = SigKind::Detached;
  out.p7 = ParsePkcs7(reinterpret_cast<const std::uint8_t*>(sig.data()), sig.size());
  out.malformed = !out.p7 || !PKCS7_type_is_signed(out.p7.get());
  return out;
}

std::vector<std::uint8_t> CabinetDigest(const MappedFile& f, std::uint32_t sigpos, const EVP_MD* md) {
  const std::uint8_t* d = f.data();
  if (f.size() < 60 || sigpos > f.size() || sigpos < 60) return {};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return {};
  }
  // The header without reserved1, iCabinet and the signature's place in the
  // reserve area; the optional names; the folder entries; then the rest up to
  // the signature.
  EVP_DigestUpdate(ctx, d, 4);
  EVP_DigestUpdate(ctx, d + 8, 26);
  EVP_DigestUpdate(ctx, d + 56, 4);
  std::uint16_t flags = Le16(d + 30);
  std::size_t idx = 60;
  int names = ((flags & kPrevCabinet) ? 2 : 0) + ((flags & kNextCabinet) ? 2 : 0);
  bool ok = true;
  for (int n = 0; n < names && ok; ++n) {
    const void* z = idx < sigpos ? std::memchr(d + idx, 0, sigpos - idx) : nullptr;
    if (!z) {
      ok = false;
      break;
    }
    std::size_t end = static_cast<std::size_t>(static_cast<const std::uint8_t*>(z) - d) + 1;
    EVP_DigestUpdate(ctx, d + idx, end - idx);
    idx = end;
  }
  std::uint16_t folders = Le16(d + 26);
  std::uint32_t coffFiles = Le32(d + 16);
  if (ok && (idx + 8u * folders > sigpos || idx + 8u * folders != coffFiles)) ok = false;
  std::vector<std::uint8_t> out;
  if (ok) {
    EVP_DigestUpdate(ctx, d + idx, sigpos - idx);
    out.resize(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &len);
    out.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

}  // namespace detail

LONG VerifyFileSignature(const std::string& path, int fd, TrustPromptInfo* info) {
  MappedFile file;
  if (!file.Open(path, fd)) return static_cast<LONG>(HRESULT_FROM_WIN32(Win32FromErrno(errno)));
  FileSignature sig = ReadFileSignature(path, file);
  if (sig.kind == SigKind::None) return TRUST_E_NOSIGNATURE;
  if (sig.malformed) return TRUST_E_BAD_DIGEST;
  PKCS7* p7 = sig.p7.get();
  ::PKCS7_SIGNER_INFO* si = SignerAt(p7, 0);
  if (!si) return TRUST_E_NOSIGNATURE;
  X509* signer = SignerCert(p7, si);
  if (!signer) return TRUST_E_NOSIGNATURE;
  if (info) {
    info->file = path;
    info->signer = SimpleDisplayName(X509_get_subject_name(signer));
    info->issuer = SimpleDisplayName(X509_get_issuer_name(signer));
  }

  LONG r = 0;
  if (sig.kind == SigKind::Cabinet) {
    std::vector<std::uint8_t> whole, inner, claimed;
    const EVP_MD* md = nullptr;
    if (!SignedContent(p7, whole, inner) || !IndirectDigest(whole, md, claimed)) return TRUST_E_BAD_DIGEST;
    if (CabinetDigest(file, sig.sigpos, md) != claimed) return TRUST_E_BAD_DIGEST;
    if (static_cast<std::size_t>(sig.sigpos) + Le32(file.data() + 48) != file.size()) return TRUST_E_BAD_DIGEST;
    r = CheckSignerSignature(si, signer, inner.data(), inner.size());
  } else {
    if (!PKCS7_get_detached(p7) && p7->d.sign->contents && p7->d.sign->contents->d.data) {
      // An attached signature beside a file signs itself, not the file.
      return TRUST_E_BAD_DIGEST;
    }
    r = CheckSignerSignature(si, signer, file.data(), file.size());
  }
  if (r) return r;

  std::vector<X509Ptr> roots = TrustedRoots();
  std::vector<X509Ptr> disallowed = DisallowedCertificates();
  std::int64_t at = static_cast<std::int64_t>(std::time(nullptr));
  std::int64_t stamped = 0;
  if (TimeStamp(p7, si, signer, roots, disallowed, stamped)) at = stamped;
  return CheckChain(signer, p7->d.sign->cert, at, true, roots, disallowed);
}

void SetTrustPrompt(TrustPrompt prompt) {
  std::lock_guard<std::mutex> lock(g_promptLock);
  g_prompt = std::move(prompt);
}

LONG WinVerifyTrust(HWND hwnd, const GUID* pgActionID, void* pWVTData) {
  auto* data = static_cast<WINTRUST_DATA*>(pWVTData);
  if (!pgActionID || std::memcmp(pgActionID, &WINTRUST_ACTION_GENERIC_VERIFY_V2, sizeof(GUID)) != 0)
    return TRUST_E_ACTION_UNKNOWN;
  if (!data || data->dwUnionChoice != WTD_CHOICE_FILE || !data->pFile || !data->pFile->pcwszFilePath)
    return static_cast<LONG>(E_INVALIDARG);
  std::u16string wpath(data->pFile->pcwszFilePath);
  int n = WideCharToMultiByte(CP_UTF8, 0, wpath.c_str(), -1, nullptr, 0);
  std::string path(n > 0 ? static_cast<std::size_t>(n) : 1u, '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, wpath.c_str(), -1, path.data(), n);
  path.resize(std::strlen(path.c_str()));
  HANDLE h = data->pFile->hFile;
  int fd = (h == nullptr || h == INVALID_HANDLE_VALUE) ? -1 : static_cast<int>(reinterpret_cast<std::intptr_t>(h));
  TrustPromptInfo info;
  LONG r = VerifyFileSignature(path, fd, &info);
  bool interactive = hwnd != INVALID_HANDLE_VALUE && (data->dwUIChoice == WTD_UI_ALL || data->dwUIChoice == WTD_UI_NOBAD);
  if (r != 0 || !interactive) return r;
  TrustPrompt prompt;
  {
    std::lock_guard<std::mutex> lock(g_promptLock);
    prompt = g_prompt;
  }
  // Nobody to ask is a refusal, never a silent yes.
  if (!prompt || !prompt(hwnd, info)) return TRUST_E_SUBJECT_NOT_TRUSTED;
  return 0;
}

}  // namespace q9crypt
