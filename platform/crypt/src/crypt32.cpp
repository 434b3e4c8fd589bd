/*
 * Provides a set of Win32 certificate, signed-message and file-time calls on top of OpenSSL.
 * Handles are pointers to heap objects: a store holds a list of reference-counted certificate
 * contexts, and a message owns one PKCS7. Signed data is read from a file or decoded from DER,
 * then copied into the caller's buffer by filler functions that run once to measure and once to
 * write. Failures are reported through SetLastError and a null or FALSE result. A context handed
 * out by the store calls carries its own reference, which the caller must release.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "der.h"
#include "internal.h"
#include "win/codepage.h"

// Outside the layer's namespace, where PKCS7_SIGNER_INFO is OpenSSL's type.
static PKCS7_SIGNER_INFO* SignerAt(PKCS7* p7, int index) {
  // A PKCS7 type that has no signers yields a null stack, which gives a null signer here and a
  // count of zero in SignerCount.
  STACK_OF(PKCS7_SIGNER_INFO)* sis = PKCS7_get_signer_info(p7);
  return sis && index >= 0 && index < sk_PKCS7_SIGNER_INFO_num(sis) ? sk_PKCS7_SIGNER_INFO_value(sis, index) : nullptr;
}
static int SignerCount(PKCS7* p7) {
  STACK_OF(PKCS7_SIGNER_INFO)* sis = PKCS7_get_signer_info(p7);
  return sis ? sk_PKCS7_SIGNER_INFO_num(sis) : 0;
}

namespace q9crypt {
using namespace detail;

namespace detail {

CertImpl::~CertImpl() {
  X509_free(x509);
  EVP_PKEY_free(key);
}

// Encodes the integer as DER, drops tag and length, and reverses the value bytes, since Win32
// integer blobs start with the least significant byte. Serial 0x1234 encodes as 02 02 12 34 and
// comes out as 34 12. A leading zero byte that DER adds to keep a number positive ends up last.
std::vector<BYTE> SerialLsbFirst(const ASN1_INTEGER* serial) {
  std::vector<BYTE> out;
  unsigned char* buf = nullptr;
  int n = i2d_ASN1_INTEGER(serial, &buf);
  der::Tlv t;
  if (n > 0 && der::Read(buf, buf + n, t)) out.assign(t.value, t.value + t.length);
  OPENSSL_free(buf);
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<BYTE> NameDer(const X509_NAME* name) {
  std::vector<BYTE> out;
  unsigned char* buf = nullptr;
  int n = i2d_X509_NAME(const_cast<X509_NAME*>(name), &buf);
  if (n > 0) out.assign(buf, buf + n);
  OPENSSL_free(buf);
  return out;
}

// The last argument 1 forces dotted numbers, which callers can compare with OID constants.
// OBJ_obj2txt returns the full length even when it had to truncate, so a length of 140 is cut to
// the 127 characters that are in the buffer.
std::string OidText(const ASN1_OBJECT* obj) {
  char buf[128];
  int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  if (n <= 0) return {};
  return std::string(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
}

// Tries common name, organizational unit, organization and e-mail in that order. A type that is
// missing or cannot be converted to UTF-8 falls through to the next, and a name with none of them
// gives an empty string.
std::string SimpleDisplayName(const X509_NAME* name) {
  for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
    int idx = X509_NAME_get_index_by_NID(const_cast<X509_NAME*>(name), nid, -1);
    if (idx < 0) continue;
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(const_cast<X509_NAME*>(name), idx));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, s);
    if (n < 0) continue;
    std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
    return out;
  }
  return {};
}

namespace {
FILETIME FromAsn1Time(const ASN1_TIME* t) {
  struct tm tm {};
  // The null test must come first, because ASN1_TIME_to_tm fills in the current time for a null
  // pointer. A missing or malformed time becomes FILETIME zero.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {0, 0};
  return FileTimeFromUnix(static_cast<std::int64_t>(timegm(&tm)));
}
}  // namespace

// Builds a context that owns everything its public fields point to. It takes its own references on
// x and key, so the caller keeps and later frees its own. The store handle is only recorded.
CertImpl* NewCert(X509* x, EVP_PKEY* key, HCERTSTORE store) {
  auto* c = new CertImpl();
  X509_up_ref(x);
  c->x509 = x;
  if (key) {
    EVP_PKEY_up_ref(key);
    c->key = key;
  }
  unsigned char* buf = nullptr;
  int n = i2d_X509(x, &buf);
  if (n > 0) c->der.assign(buf, buf + n);
  OPENSSL_free(buf);
  c->serial = SerialLsbFirst(X509_get0_serialNumber(x));
  c->issuer = NameDer(X509_get_issuer_name(x));
  c->subject = NameDer(X509_get_subject_name(x));
  const X509_ALGOR* sigAlg = X509_get0_tbs_sigalg(x);
  const ASN1_OBJECT* sigObj = nullptr;
  X509_ALGOR_get0(&sigObj, nullptr, nullptr, sigAlg);
  c->sigAlgOid = OidText(sigObj);
  X509_PUBKEY* pk = X509_get_X509_PUBKEY(x);
  const unsigned char* keyBytes = nullptr;
  int keyLen = 0;
  X509_ALGOR* pkAlg = nullptr;
  // If the key cannot be taken apart, pubkey and its OID stay empty and the context is still
  // built.
  if (pk && X509_PUBKEY_get0_param(nullptr, &keyBytes, &keyLen, &pkAlg, pk) == 1) {
    c->pubkey.assign(keyBytes, keyBytes + keyLen);
    const ASN1_OBJECT* o = nullptr;
    X509_ALGOR_get0(&o, nullptr, nullptr, pkAlg);
    c->pkAlgOid = OidText(o);
  }
  c->dwCertEncodingType = X509_ASN_ENCODING;
  // From here on raw pointers into c's own vectors and strings are stored. Those must be complete
  // by now and must not be resized later, or the pointers would dangle.
  c->pbCertEncoded = c->der.data();
  c->cbCertEncoded = static_cast<DWORD>(c->der.size());
  c->pCertInfo = &c->info;
  c->hCertStore = store;
  // The version counts from zero, so a v3 certificate gives 2.
  c->info.dwVersion = static_cast<DWORD>(X509_get_version(x));
  c->info.SerialNumber = {static_cast<DWORD>(c->serial.size()), c->serial.data()};
  c->info.SignatureAlgorithm.pszObjId = c->sigAlgOid.data();
  c->info.Issuer = {static_cast<DWORD>(c->issuer.size()), c->issuer.data()};
  c->info.Subject = {static_cast<DWORD>(c->subject.size()), c->subject.data()};
  c->info.NotBefore = FromAsn1Time(X509_get0_notBefore(x));
  c->info.NotAfter = FromAsn1Time(X509_get0_notAfter(x));
  c->info.SubjectPublicKeyInfo.Algorithm.pszObjId = c->pkAlgOid.data();
  c->info.SubjectPublicKeyInfo.PublicKey = {static_cast<DWORD>(c->pubkey.size()), c->pubkey.data(), 0};
  return c;
}

MappedFile::~MappedFile() {
  if (mapped_) munmap(const_cast<std::uint8_t*>(data_), size_);
}

// A negative fd means that the file is opened by path and closed again here; a descriptor passed
// in stays open and belongs to the caller. An empty regular file succeeds without a mapping,
// because mmap rejects length zero.
bool MappedFile::Open(const std::string& path, int fd) {
  int own = -1;
  if (fd < 0) {
    own = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (own < 0) return false;
    fd = own;
  }
  struct stat st {};
  bool ok = fstat(fd, &st) == 0;
  if (ok && !S_ISREG(st.st_mode)) {
    // No system call failed at this point, so errno is set by hand for callers that report it.
    errno = EINVAL;
    ok = false;
  }
  if (ok && st.st_size > 0) {
    void* p = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      ok = false;
    } else {
      data_ = static_cast<const std::uint8_t*>(p);
      size_ = static_cast<std::size_t>(st.st_size);
      mapped_ = true;
    }
  }
  // The mapping stays valid after the descriptor is closed. errno is kept across close so that the
  // caller sees the error of the step that failed.
  if (own >= 0) {
    int e = errno;
    ::close(own);
    errno = e;
  }
  return ok;
}

}  // namespace detail

namespace {

std::u16string Utf16(const std::string& s) {
  // The length -1 makes the count include the terminator: "abc" gives n = 4, and the final resize
  // leaves 3 units. Text after an embedded NUL is dropped.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  if (n <= 0) return {};
  std::u16string w(static_cast<std::size_t>(n), u'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
  w.resize(static_cast<std::size_t>(n - 1));
  return w;
}

// Lays a structure and what it points to out in one caller buffer. The first
// pass (base null) only counts; the second writes.
class Packer {
 public:
  explicit Packer(BYTE* base) : base_(base) {}
  // Reserves zeroed room for n objects. In the counting pass it returns null but still advances
  // the offset, so callers test the pointer before writing and must make the same calls in both
  // passes.
  template <class T>
  T* Alloc(std::size_t n = 1) {
    Align(alignof(T) < 8 ? alignof(T) : 8);
    T* p = base_ ? reinterpret_cast<T*>(base_ + off_) : nullptr;
    if (p) std::memset(static_cast<void*>(p), 0, sizeof(T) * n);
    off_ += sizeof(T) * n;
    return p;
  }
  // Adds no alignment, so callers that store wider units align first, as Wide does.
  BYTE* Bytes(const void* src, std::size_t n) {
    BYTE* p = base_ ? base_ + off_ : nullptr;
    if (p && n) std::memcpy(p, src, n);
    off_ += n;
    return p;
  }
  // The extra byte copies the terminator along with the text.
  char* Text(const std::string& s) { return reinterpret_cast<char*>(Bytes(s.c_str(), s.size() + 1)); }
  char16_t* Wide(const std::u16string& s) {
    Align(2);
    return reinterpret_cast<char16_t*>(Bytes(s.c_str(), (s.size() + 1) * sizeof(char16_t)));
  }
  std::size_t size() const { return off_; }
  bool writing() const { return base_ != nullptr; }

 private:
  // Rounds up to a multiple of a: offset 13 with a = 8 becomes (13 + 7) / 8 * 8 = 16. Only the
  // offset is aligned, so the caller's buffer must itself start at a suitable address.
  void Align(std::size_t a) { off_ = (off_ + a - 1) / a * a; }
  BYTE* base_;
  std::size_t off_ = 0;
};

// Two passes over a packing function: size query or fill, with the classic
// answers (ERROR_MORE_DATA when the buffer is too small).
template <class F>
BOOL PackInto(F&& fill, void* pvData, DWORD* pcbData) {
  if (!pcbData) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Packer sizing(nullptr);
  // The measuring pass also lets fill refuse before the caller's buffer is touched.
  if (!fill(sizing)) return FALSE;
  DWORD need = static_cast<DWORD>(sizing.size());
  if (!pvData) {
    *pcbData = need;
    return TRUE;
  }
  // With need = 40 and a buffer of 16, nothing is written to the buffer, the size is set to 40 and
  // the caller can retry.
  if (*pcbData < need) {
    *pcbData = need;
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  Packer writer(static_cast<BYTE*>(pvData));
  fill(writer);
  *pcbData = need;
  return TRUE;
}

// dst is null while counting, yet the bytes must still be added to the size. An empty source gives
// a null pointer with length zero.
void PackBlob(Packer& p, CRYPT_DATA_BLOB* dst, const std::vector<BYTE>& src) {
  BYTE* b = p.Bytes(src.data(), src.size());
  if (dst) *dst = {static_cast<DWORD>(src.size()), src.empty() ? nullptr : b};
}

void PackAttrs(Packer& p, CRYPT_ATTRIBUTES* dst, const STACK_OF(X509_ATTRIBUTE)* attrs) {
  int n = attrs ? sk_X509_ATTRIBUTE_num(attrs) : 0;
  // The array is reserved in one piece before any text or value, so its entries stay adjacent and
  // what they point to follows behind.
  CRYPT_ATTRIBUTE* arr = p.Alloc<CRYPT_ATTRIBUTE>(static_cast<std::size_t>(n));
  if (dst) *dst = {static_cast<DWORD>(n), n ? arr : nullptr};
  for (int i = 0; i < n; ++i) {
    X509_ATTRIBUTE* a = sk_X509_ATTRIBUTE_value(attrs, i);
    char* oid = p.Text(OidText(X509_ATTRIBUTE_get0_object(a)));
    int count = X509_ATTRIBUTE_count(a);
    CRYPT_ATTR_BLOB* vals = p.Alloc<CRYPT_ATTR_BLOB>(static_cast<std::size_t>(count));
    if (arr) arr[i] = {oid, static_cast<DWORD>(count), count ? vals : nullptr};
    for (int j = 0; j < count; ++j) {
      std::vector<BYTE> der;
      unsigned char* buf = nullptr;
      // Each value is encoded again with its tag and length, so a caller can pass it directly to
      // CryptDecodeObject, for example a signing time.
      int len = i2d_ASN1_TYPE(X509_ATTRIBUTE_get0_type(a, j), &buf);
      if (len > 0) der.assign(buf, buf + len);
      OPENSSL_free(buf);
      PackBlob(p, vals ? &vals[j] : nullptr, der);
    }
  }
}

void PackAlg(Packer& p, CRYPT_ALGORITHM_IDENTIFIER* dst, const X509_ALGOR* alg) {
  const ASN1_OBJECT* o = nullptr;
  X509_ALGOR_get0(&o, nullptr, nullptr, alg);
  char* t = p.Text(OidText(o));
  // Only the identifier is filled in; the parameters keep the zeros from Alloc.
  if (dst) dst->pszObjId = t;
}

// Serves both CryptMsgGetParam and CryptDecodeObject. Issuer and serial go through the same
// helpers as in NewCert, so they can be copied into a CERT_INFO and matched byte for byte by
// CERT_FIND_SUBJECT_CERT.
bool PackSignerInfo(Packer& p, ::PKCS7_SIGNER_INFO* si) {
  CMSG_SIGNER_INFO* out = p.Alloc<CMSG_SIGNER_INFO>();
  if (out) out->dwVersion = static_cast<DWORD>(ASN1_INTEGER_get(si->version));
  PackBlob(p, out ? &out->Issuer : nullptr, NameDer(si->issuer_and_serial->issuer));
  PackBlob(p, out ? &out->SerialNumber : nullptr, SerialLsbFirst(si->issuer_and_serial->serial));
  PackAlg(p, out ? &out->HashAlgorithm : nullptr, si->digest_alg);
  PackAlg(p, out ? &out->HashEncryptionAlgorithm : nullptr, si->digest_enc_alg);
  std::vector<BYTE> enc(si->enc_digest->data, si->enc_digest->data + si->enc_digest->length);
  PackBlob(p, out ? &out->EncryptedHash : nullptr, enc);
  PackAttrs(p, out ? &out->AuthAttrs : nullptr, si->auth_attr);
  PackAttrs(p, out ? &out->UnauthAttrs : nullptr, si->unauth_attr);
  return true;
}

// SpcString ::= CHOICE { unicode [0] IMPLICIT BMPString, ascii [1] IMPLICIT IA5String }
bool ReadSpcString(const der::Tlv& t, std::u16string& out) {
  if (t.tag == 0x80 || t.tag == 0xA0) {  // BMP, primitive or constructed form
    out.clear();
    // BMPString units are big-endian: 00 41 becomes the letter A. A single byte left over at the
    // end is ignored.
    for (std::size_t i = 0; i + 1 < t.length; i += 2)
      out.push_back(static_cast<char16_t>((t.value[i] << 8) | t.value[i + 1]));
    return true;
  }
  if (t.tag == 0x81) {
    out = Utf16(std::string(reinterpret_cast<const char*>(t.value), t.length));
    return true;
  }
  return false;
}

// Holds a parsed link between decoding and the two packing passes. The text serves the URL and
// file choices, classId and data the moniker choice.
struct Link {
  DWORD choice = 0;
  std::u16string text;
  std::vector<BYTE> classId, data;
};

// SpcLink ::= CHOICE { url [0] IMPLICIT IA5String, moniker [1] IMPLICIT
// SpcSerializedObject, file [2] EXPLICIT SpcString }
bool ReadSpcLink(const der::Tlv& t, Link& out) {
  if (t.tag == 0x80) {
    out.choice = SPC_URL_LINK_CHOICE;
    out.text = Utf16(std::string(reinterpret_cast<const char*>(t.value), t.length));
    return true;
  }
  if (t.tag == 0xA1) {
    out.choice = SPC_MONIKER_LINK_CHOICE;
    der::Reader r(t);
    der::Tlv id, data;
    // The limit of 16 bounds the copy that PackLink makes into Moniker.ClassId. A shorter id
    // leaves the rest of that field zero.
    if (r.Next(id)) out.classId.assign(id.value, id.value + std::min<std::size_t>(id.length, 16));
    if (r.Next(data)) out.data.assign(data.value, data.value + data.length);
    return true;
  }
  if (t.tag == 0xA2) {
    der::Reader r(t);
    der::Tlv s;
    out.choice = SPC_FILE_LINK_CHOICE;
    return r.Next(s) && ReadSpcString(s, out.text);
  }
  return false;
}

SPC_LINK* PackLink(Packer& p, const Link& l) {
  SPC_LINK* link = p.Alloc<SPC_LINK>();
  if (link) link->dwLinkChoice = l.choice;
  if (l.choice == SPC_MONIKER_LINK_CHOICE) {
    if (link) std::memcpy(link->Moniker.ClassId, l.classId.data(), l.classId.size());
    PackBlob(p, link ? &link->Moniker.SerializedData : nullptr, l.data);
  } else {
    // URL and file links share this branch, since in the Windows structure both strings are
    // members of the same union and dwLinkChoice tells them apart.
    char16_t* w = p.Wide(l.text);
    if (link) link->pwszUrl = w;
  }
  return link;
}

// Parses everything into locals first, because the packing function runs twice and must see the
// same data each time. A field that is absent or has an unknown form becomes a null pointer in the
// result.
BOOL DecodeOpusInfo(const BYTE* pb, DWORD cb, void* pv, DWORD* pcb) {
  der::Tlv seq;
  if (!der::Read(pb, pb + cb, seq) || seq.tag != 0x30) {
    SetLastError(CRYPT_E_ASN1_BADTAG);
    return FALSE;
  }
  bool haveName = false, haveMore = false, havePub = false;
  std::u16string name;
  Link more, pub;
  der::Reader r(seq);
  der::Tlv item;
  while (r.Next(item)) {
    // The outer tag A0, A1 or A2 names the field and wraps a second element with the actual
    // choice, so each item is opened once more. Empty wrappers and other tags are skipped.
    der::Reader inner(item);
    der::Tlv v;
    if (!inner.Next(v)) continue;
    if (item.tag == 0xA0) haveName = ReadSpcString(v, name);
    else if (item.tag == 0xA1) haveMore = ReadSpcLink(v, more);
    else if (item.tag == 0xA2) havePub = ReadSpcLink(v, pub);
  }
  return PackInto(
      [&](Packer& p) {
        SPC_SP_OPUS_INFO* o = p.Alloc<SPC_SP_OPUS_INFO>();
        // The flag separates a missing name from an empty one: the first gives null, the second a
        // pointer to an empty string.
        char16_t* n = haveName ? p.Wide(name) : nullptr;
        SPC_LINK* m = haveMore ? PackLink(p, more) : nullptr;
        SPC_LINK* pu = havePub ? PackLink(p, pub) : nullptr;
        if (o) *o = {n, m, pu};
        return true;
      },
      pv, pcb);
}

BOOL DecodeSigningTime(const BYTE* pb, DWORD cb, void* pv, DWORD* pcb) {
  // d2i functions advance the pointer they are given, so a copy is passed. Both UTCTime and
  // GeneralizedTime are accepted.
  const unsigned char* p = pb;
  ASN1_TIME* t = d2i_ASN1_TIME(nullptr, &p, static_cast<long>(cb));
  if (!t) {
    ERR_clear_error();
    SetLastError(CRYPT_E_ASN1_BADTAG);
    return FALSE;
  }
  struct tm tm {};
  bool ok = ASN1_TIME_to_tm(t, &tm) == 1;
  ASN1_TIME_free(t);
  if (!ok) {
    SetLastError(CRYPT_E_ASN1_BADTAG);
    return FALSE;
  }
  FILETIME ft = FileTimeFromUnix(static_cast<std::int64_t>(timegm(&tm)));
  return PackInto(
      [&](Packer& pk) {
        FILETIME* f = pk.Alloc<FILETIME>();
        if (f) *f = ft;
        return true;
      },
      pv, pcb);
}

StoreImpl* Store(HCERTSTORE h) { return static_cast<StoreImpl*>(h); }

// Compares the encodings, so two separate contexts for the same certificate count as equal.
bool SameCert(const CertImpl* a, const CertImpl* b) { return a->der == b->der; }

}  // namespace

// --- signed messages ------------------------------------------------------------

BOOL CryptQueryObject(DWORD dwObjectType, const void* pvObject, DWORD dwExpectedContentTypeFlags,
                      DWORD dwExpectedFormatTypeFlags, DWORD, DWORD* pdwMsgAndCertEncodingType, DWORD* pdwContentType,
                      DWORD* pdwFormatType, HCERTSTORE* phCertStore, HCRYPTMSG* phMsg, const void** ppvContext) {
  // Only a file holding an embedded PKCS#7 signature in binary form is supported, and the expected
  // flags must allow it. Any other request is refused before the file is opened.
  if (dwObjectType != CERT_QUERY_OBJECT_FILE || !pvObject ||
      !(dwExpectedContentTypeFlags & CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED) ||
      !(dwExpectedFormatTypeFlags & CERT_QUERY_FORMAT_FLAG_BINARY)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string path = WideToUtf8(static_cast<const char16_t*>(pvObject));
  MappedFile file;
  if (path.empty() || !file.Open(path, -1)) {
    // An empty path never reaches Open, so errno would mean nothing in that case.
    SetLastError(path.empty() ? ERROR_FILE_NOT_FOUND : Win32FromErrno(errno));
    return FALSE;
  }
  FileSignature sig = ReadFileSignature(path, file);
  if (!sig.p7 || !PKCS7_type_is_signed(sig.p7.get())) {
    SetLastError(CRYPT_E_NO_MATCH);
    return FALSE;
  }
  if (pdwMsgAndCertEncodingType) *pdwMsgAndCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  if (pdwContentType) *pdwContentType = CERT_QUERY_CONTENT_PKCS7_SIGNED_EMBED;
  if (pdwFormatType) *pdwFormatType = CERT_QUERY_FORMAT_BINARY;
  if (ppvContext) *ppvContext = nullptr;
  if (phCertStore) {
    // This store gets no folder, so certificates added to it later stay in memory. Each context
    // takes its own reference on its X509 and therefore outlives the message.
    auto* st = new StoreImpl();
    STACK_OF(X509)* certs = sig.p7->d.sign->cert;
    for (int i = 0; certs && i < sk_X509_num(certs); ++i) st->certs.push_back(NewCert(sk_X509_value(certs, i), nullptr, st));
    *phCertStore = st;
  }
  if (phMsg) {
    auto* m = new MsgImpl();
    // The move empties sig, so it must come after the certificates have been read from it.
    m->p7 = std::move(sig.p7);
    *phMsg = m;
  }
  return TRUE;
}

BOOL CryptMsgGetParam(HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex, void* pvData, DWORD* pcbData) {
  auto* m = static_cast<MsgImpl*>(hCryptMsg);
  if (!m || !pcbData) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int count = SignerCount(m->p7.get());
  if (dwParamType == CMSG_SIGNER_COUNT_PARAM) {
    // The count uses the same size query and buffer rules as the larger structures.
    return PackInto(
        [&](Packer& p) {
          DWORD* d = p.Alloc<DWORD>();
          if (d) *d = static_cast<DWORD>(count);
          return true;
        },
        pvData, pcbData);
  }
  if (dwParamType != CMSG_SIGNER_INFO_PARAM) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (static_cast<int>(dwIndex) >= count) {
    SetLastError(CRYPT_E_INVALID_INDEX);
    return FALSE;
  }
  ::PKCS7_SIGNER_INFO* si = SignerAt(m->p7.get(), static_cast<int>(dwIndex));
  return PackInto([&](Packer& p) { return PackSignerInfo(p, si); }, pvData, pcbData);
}

BOOL CryptMsgClose(HCRYPTMSG hCryptMsg) {
  // Results fetched earlier remain valid, because they were copied into the caller's buffers.
  delete static_cast<MsgImpl*>(hCryptMsg);
  return TRUE;
}

BOOL CryptDecodeObject(DWORD, const char* lpszStructType, const BYTE* pbEncoded, DWORD cbEncoded, DWORD,
                       void* pvStructInfo, DWORD* pcbStructInfo) {
  if (!lpszStructType || !pbEncoded || !pcbStructInfo) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The type argument is either a small integer disguised as a pointer or an OID string. The
  // integer constant is compared by pointer value, before anything reads it as text.
  if (lpszStructType == q9crypt::PKCS7_SIGNER_INFO) {
    const unsigned char* p = pbEncoded;
    ::PKCS7_SIGNER_INFO* si = d2i_PKCS7_SIGNER_INFO(nullptr, &p, static_cast<long>(cbEncoded));
    if (!si) {
      ERR_clear_error();
      SetLastError(CRYPT_E_ASN1_BADTAG);
      return FALSE;
    }
    // The fill function reads si in both passes, so it is freed only after PackInto returns.
    BOOL ok = PackInto([&](Packer& pk) { return PackSignerInfo(pk, si); }, pvStructInfo, pcbStructInfo);
    PKCS7_SIGNER_INFO_free(si);
    return ok;
  }
  // Values below 0x10000 are integer identifiers, not addresses; passing one to strcmp would read
  // invalid memory.
  if (reinterpret_cast<std::uintptr_t>(lpszStructType) < 0x10000) {
    SetLastError(CRYPT_E_OSS_ERROR);
    return FALSE;
  }
  if (std::strcmp(lpszStructType, SPC_SP_OPUS_INFO_OBJID) == 0)
    return DecodeOpusInfo(pbEncoded, cbEncoded, pvStructInfo, pcbStructInfo);
  if (std::strcmp(lpszStructType, szOID_RSA_signingTime) == 0)
    return DecodeSigningTime(pbEncoded, cbEncoded, pvStructInfo, pcbStructInfo);
  SetLastError(CRYPT_E_OSS_ERROR);
  return FALSE;
}

// --- stores ----------------------------------------------------------------------

HCERTSTORE CertOpenStore(const char* lpszStoreProvider, DWORD, HCRYPTPROV, DWORD dwFlags, const void* pvPara) {
  // The provider is a constant compared by pointer value, not by text.
  if (lpszStoreProvider != CERT_STORE_PROV_SYSTEM_W || !pvPara) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string name = WideToUtf8(static_cast<const char16_t*>(pvPara));
  // A store name is one folder name, never a path.
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  DWORD loc = dwFlags & CERT_SYSTEM_STORE_LOCATION_MASK;
  if (loc != CERT_SYSTEM_STORE_CURRENT_USER && loc != CERT_SYSTEM_STORE_LOCAL_MACHINE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  StoreLocation where = loc == CERT_SYSTEM_STORE_LOCAL_MACHINE ? StoreLocation::LocalMachine : StoreLocation::CurrentUser;
  std::string folder = StoreFolder(where, name);
  struct stat st {};
  // Without this flag a missing folder opens as an empty store, and WriteStoreCertificate creates
  // the folder on the first addition.
  if ((dwFlags & CERT_STORE_OPEN_EXISTING_FLAG) && stat(folder.c_str(), &st) != 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  auto* s = new StoreImpl();
  s->folder = folder;
  s->readOnly = (dwFlags & CERT_STORE_READONLY_FLAG) != 0;
  // The folder is read once, so files that change later are not seen through this handle.
  for (auto& item : ReadStoreFolder(folder)) s->certs.push_back(NewCert(item.cert.get(), item.key.get(), s));
  return s;
}

BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD) {
  StoreImpl* s = Store(hCertStore);
  if (!s) return TRUE;
  // This drops the store's own reference only; a context that a caller has duplicated stays alive.
  for (CertImpl* c : s->certs) CertFreeCertificateContext(c);
  delete s;
  return TRUE;
}

// Passing the previous context continues after it and also releases it, so a loop that runs until
// null has nothing left to free. A context that is not in this store ends the enumeration.
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrev) {
  StoreImpl* s = Store(hCertStore);
  std::size_t next = 0;
  if (s && pPrev) {
    auto it = std::find(s->certs.begin(), s->certs.end(), Impl(pPrev));
    next = it == s->certs.end() ? s->certs.size() : static_cast<std::size_t>(it - s->certs.begin()) + 1;
  }
  // The position has to be found before this call, which may delete the previous context.
  if (pPrev) CertFreeCertificateContext(pPrev);
  if (!s || next >= s->certs.size()) {
    SetLastError(CRYPT_E_NOT_FOUND);
    return nullptr;
  }
  return CertDuplicateCertificateContext(s->certs[next]);
}

PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD, DWORD, DWORD dwFindType,
                                          const void* pvFindPara, PCCERT_CONTEXT pPrev) {
  StoreImpl* s = Store(hCertStore);
  std::size_t start = 0;
  if (s && pPrev) {
    auto it = std::find(s->certs.begin(), s->certs.end(), Impl(pPrev));
    start = it == s->certs.end() ? s->certs.size() : static_cast<std::size_t>(it - s->certs.begin()) + 1;
  }
  // The previous context is consumed even when the search then fails, as in the enumeration.
  if (pPrev) CertFreeCertificateContext(pPrev);
  if (!s) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto blobEq = [](const CRYPT_DATA_BLOB& b, const std::vector<BYTE>& v) {
    // The length test comes first, and memcmp is skipped for empty data, whose pointers may be
    // null.
    return b.cbData == v.size() && (v.empty() || std::memcmp(b.pbData, v.data(), v.size()) == 0);
  };
  for (std::size_t i = start; i < s->certs.size(); ++i) {
    CertImpl* c = s->certs[i];
    bool match = false;
    switch (dwFindType) {
      case CERT_FIND_ANY:
        match = true;
        break;
      case CERT_FIND_SUBJECT_CERT: {
        auto* ci = static_cast<const CERT_INFO*>(pvFindPara);
        // Issuer and serial number together identify a certificate. The serial must be in the
        // least significant byte first order that this layer produces.
        match = ci && blobEq(ci->Issuer, c->issuer) && blobEq(ci->SerialNumber, c->serial);
        break;
      }
      case CERT_FIND_EXISTING:
        match = pvFindPara && SameCert(Impl(static_cast<PCCERT_CONTEXT>(pvFindPara)), c);
        break;
      case CERT_FIND_SHA1_HASH: {
        auto* h = static_cast<const CRYPT_HASH_BLOB*>(pvFindPara);
        unsigned char md[20];
        unsigned int len = 0;
        X509_digest(c->x509, EVP_sha1(), md, &len);
        match = h && h->cbData == len && std::memcmp(h->pbData, md, len) == 0;
        break;
      }
      default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The caller gets a reference of its own, to be freed or passed back as the previous context.
    if (match) return CertDuplicateCertificateContext(c);
  }
  SetLastError(CRYPT_E_NOT_FOUND);
  return nullptr;
}

BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext, DWORD,
                                      PCCERT_CONTEXT* ppStoreContext) {
  StoreImpl* s = Store(hCertStore);
  if (!s || !pCertContext) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Only a store with a folder is written to disk, and the read-only flag matters only there. The
  // file is written before the list changes, so a failed write leaves the store as it was.
  if (!s->folder.empty()) {
    if (s->readOnly) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    if (!WriteStoreCertificate(s->folder, Impl(pCertContext)->x509)) {
      SetLastErrorFromErrno();
      return FALSE;
    }
  }
  // The store gets a new context, and the one passed in stays with the caller. The key is attached
  // in memory; the file holds the certificate alone.
  CertImpl* c = NewCert(Impl(pCertContext)->x509, Impl(pCertContext)->key, s);
  s->certs.push_back(c);
  if (ppStoreContext) *ppStoreContext = CertDuplicateCertificateContext(c);
  return TRUE;
}

PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext) {
  if (pCertContext) Impl(pCertContext)->refs.fetch_add(1);
  return pCertContext;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext) {
  // fetch_sub returns the count before the decrement, so 1 means that this was the last reference.
  if (pCertContext && Impl(pCertContext)->refs.fetch_sub(1) == 1) delete Impl(pCertContext);
  return TRUE;
}

PCCERT_CONTEXT CertCreateCertificateContext(DWORD, const BYTE* pbCertEncoded, DWORD cbCertEncoded) {
  const unsigned char* p = pbCertEncoded;
  X509* x = pbCertEncoded ? d2i_X509(nullptr, &p, static_cast<long>(cbCertEncoded)) : nullptr;
  if (!x) {
    ERR_clear_error();
    SetLastError(CRYPT_E_ASN1_BADTAG);
    return nullptr;
  }
  CertImpl* c = NewCert(x, nullptr, nullptr);
  // NewCert took its own reference, so the one from decoding is released here.
  X509_free(x);
  return c;
}

// --- properties --------------------------------------------------------------------

DWORD CertGetNameStringA(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags, void*, char* pszNameString,
                         DWORD cchNameString) {
  std::string name;
  if (pCertContext && dwType == CERT_NAME_SIMPLE_DISPLAY_TYPE) {
    X509* x = Impl(pCertContext)->x509;
    name = SimpleDisplayName((dwFlags & CERT_NAME_ISSUER_FLAG) ? X509_get_issuer_name(x) : X509_get_subject_name(x));
  }
  // The size includes the terminator: "Acme" needs 5. With room for 3, two characters and a
  // terminator are written and 3 is returned. An unsupported type acts as an empty name and gives
  // 1.
  DWORD need = static_cast<DWORD>(name.size() + 1);
  if (!pszNameString || cchNameString == 0) return need;
  DWORD n = std::min<DWORD>(need - 1, cchNameString - 1);
  std::memcpy(pszNameString, name.data(), n);
  pszNameString[n] = '\0';
  return n + 1;
}

BOOL CertGetEnhancedKeyUsage(PCCERT_CONTEXT pCertContext, DWORD, CERT_ENHKEY_USAGE* pUsage, DWORD* pcbUsage) {
  if (!pCertContext) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<std::string> oids;
  int crit = 0;
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(Impl(pCertContext)->x509, NID_ext_key_usage, &crit, nullptr));
  for (int i = 0; eku && i < sk_ASN1_OBJECT_num(eku); ++i) oids.push_back(OidText(sk_ASN1_OBJECT_value(eku, i)));
  if (eku) sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
  BOOL ok = PackInto(
      [&](Packer& p) {
        CERT_ENHKEY_USAGE* u = p.Alloc<CERT_ENHKEY_USAGE>();
        // The pointer array comes before the strings, so the loop can fill in each entry as its
        // text is packed.
        char** arr = p.Alloc<char*>(oids.size());
        if (u) *u = {static_cast<DWORD>(oids.size()), oids.empty() ? nullptr : arr};
        for (std::size_t i = 0; i < oids.size(); ++i) {
          char* t = p.Text(oids[i]);
          if (arr) arr[i] = t;
        }
        return true;
      },
      pUsage, pcbUsage);
  // A count of zero is ambiguous, so the last error tells that no extension was read. By Win32
  // convention this means that the certificate is not limited to particular uses.
  if (ok && !eku) SetLastError(CRYPT_E_NOT_FOUND);
  return ok;
}

BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData, DWORD* pcbData) {
  if (!pCertContext || !pcbData || dwPropId != CERT_HASH_PROP_ID) {
    // Null arguments and an unsupported property share this exit but report different errors.
    SetLastError(pCertContext && pcbData ? CRYPT_E_NOT_FOUND : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  unsigned char md[20];
  unsigned int len = 0;
  X509_digest(Impl(pCertContext)->x509, EVP_sha1(), md, &len);
  return PackInto(
      [&](Packer& p) {
        p.Bytes(md, len);
        return true;
      },
      pvData, pcbData);
}

// This pointer and the one below are borrowed: no reference is added, so they are valid only while
// the context lives.
x509_st* CertContextX509(PCCERT_CONTEXT c) { return c ? Impl(c)->x509 : nullptr; }
evp_pkey_st* CertContextPrivateKey(PCCERT_CONTEXT c) { return c ? Impl(c)->key : nullptr; }

// --- times ---------------------------------------------------------------------------

namespace {
constexpr std::int64_t kEpochDiff = 11644473600LL;  // seconds from 1601 to 1970
// FILETIME counts in units of 100 nanoseconds, ten million to a second.
constexpr std::int64_t kTicks = 10000000LL;
std::int64_t Ticks(const FILETIME& ft) {
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // High 1 and low 0 give 4294967296.
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}
FILETIME FromTicks(std::int64_t t) {
  return {static_cast<DWORD>(static_cast<std::uint64_t>(t) & 0xFFFFFFFFu), static_cast<DWORD>(static_cast<std::uint64_t>(t) >> 32)};
}
}  // namespace

// Unix second 0 becomes 11644473600 * 10000000 = 116444736000000000 ticks.
FILETIME FileTimeFromUnix(std::int64_t seconds) { return FromTicks((seconds + kEpochDiff) * kTicks); }
// The division drops fractions of a second, so a round trip through Unix time keeps whole seconds
// only.
std::int64_t UnixFromFileTime(const FILETIME& ft) { return Ticks(ft) / kTicks - kEpochDiff; }

BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st) {
  // A set top bit makes the count negative, and such times are rejected.
  if (!ft || !st || Ticks(*ft) < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::int64_t ticks = Ticks(*ft);
  time_t secs = static_cast<time_t>(ticks / kTicks - kEpochDiff);
  struct tm tm {};
  if (!gmtime_r(&secs, &tm)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // struct tm counts years from 1900 and months from 0, while SYSTEMTIME uses the full year and
  // months from 1.
  st->wYear = static_cast<WORD>(tm.tm_year + 1900);
  st->wMonth = static_cast<WORD>(tm.tm_mon + 1);
  st->wDayOfWeek = static_cast<WORD>(tm.tm_wday);
  st->wDay = static_cast<WORD>(tm.tm_mday);
  st->wHour = static_cast<WORD>(tm.tm_hour);
  st->wMinute = static_cast<WORD>(tm.tm_min);
  st->wSecond = static_cast<WORD>(tm.tm_sec);
  // The remainder is the part within the second, with 10000 ticks to a millisecond: 1234567 ticks
  // give 123.
  st->wMilliseconds = static_cast<WORD>((ticks % kTicks) / 10000);
  return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* ft, FILETIME* local) {
  if (!ft || !local) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  time_t secs = static_cast<time_t>(UnixFromFileTime(*ft));
  struct tm tm {};
  // This yields the offset in force at the converted moment, so daylight saving follows that date
  // and not today's. Two hours east adds 7200 * 10000000 ticks, and fractions of a second are
  // kept.
  localtime_r(&secs, &tm);
  *local = FromTicks(Ticks(*ft) + static_cast<std::int64_t>(tm.tm_gmtoff) * kTicks);
  return TRUE;
}

}  // namespace q9crypt
