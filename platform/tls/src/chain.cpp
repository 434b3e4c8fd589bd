/*
 * Builds the certificate chain of a leaf with OpenSSL, notes the faults of each element as trust
 * bits, and turns those bits into one error under a policy. A caller either asks for a chain
 * context and then has the policy judge it, or gets the verdict straight from parsed certificates;
 * both ways run through BuildChain and PolicyError, so they decide alike. Building a chain
 * succeeds even when the chain is bad, so the policy step must follow. The trust anchors are
 * cached for the process behind a mutex, and the certificates a server sent travel as extra data
 * on its X509. The search for client certificates uses the same chain building.
 */
#include "tls/chain.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crypt/certstore.h"
#include "win/codepage.h"

namespace q9tls {
namespace {

using q9crypt::X509Ptr;

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct CtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
// Drops a reference on every certificate and then the stack itself, so a StackPtr may only hold a
// stack that owns a reference to each of its members.
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using StackPtr = std::unique_ptr<STACK_OF(X509), StackFree>;

// --- the certificates a server sent, riding on its certificate -------------------

void FreePeerChain(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  // OpenSSL calls this when the X509 that carries the stack is destroyed, also with a null pointer
  // when nothing was attached.
  if (ptr) sk_X509_pop_free(static_cast<STACK_OF(X509)*>(ptr), X509_free);
}

int PeerChainIndex() {
  // The index is reserved once per process, in a static whose initialisation is thread-safe. A
  // second index would not find stacks stored under the first.
  static int index = X509_get_ex_new_index(0, nullptr, nullptr, nullptr, FreePeerChain);
  return index;
}

// --- the trust anchors, rebuilt when their sources change ----------------------------

struct TrustSources {
  std::string key;  // environment and modification times of every source
  bool operator==(const TrustSources& o) const { return key == o.key; }
};

std::string Stamp(const std::string& path) {
  struct stat st {};
  // A missing path gets a mark of its own, so that its later appearance changes the key and causes
  // a rebuild.
  if (stat(path.c_str(), &st) != 0) return path + "=-;";
  return path + "=" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ";";
}

// Builds the cache key: the values of both variables, then the stamps of the certificate file and
// of four store folders (two names in two locations). The key is only compared for equality, so
// its format may change freely.
TrustSources CurrentSources() {
  TrustSources s;
  for (const char* var : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    const char* v = std::getenv(var);
    s.key += std::string(var) + "=" + (v ? v : "") + ";";
  }
  const char* file = std::getenv("SSL_CERT_FILE");
  s.key += Stamp(file ? file : X509_get_default_cert_file());
  for (auto loc : {q9crypt::StoreLocation::CurrentUser, q9crypt::StoreLocation::LocalMachine})
    for (const char* name : {"Root", "Disallowed"}) s.key += Stamp(q9crypt::StoreFolder(loc, name));
  return s;
}

struct Trust {
  TrustSources sources;
  std::shared_ptr<X509_STORE> store;
  std::vector<std::vector<unsigned char>> distrusted;  // DER of each distrusted certificate
};

std::vector<unsigned char> Der(X509* x) {
  unsigned char* buf = nullptr;
  int n = i2d_X509(x, &buf);
  std::vector<unsigned char> v;
  if (n > 0) v.assign(buf, buf + n);
  OPENSSL_free(buf);
  return v;
}

// Returns the cached anchors while the key is unchanged and otherwise builds a new set. The set is
// const and shared: a verification that still holds the old one keeps it alive after the cache
// moves on.
std::shared_ptr<const Trust> CurrentTrust() {
  static std::mutex lock;
  static std::shared_ptr<const Trust> cached;
  // The key is taken before the sources are read. If one changes during the build, the next call
  // sees a different key and builds again, instead of keeping a half-updated set.
  TrustSources now = CurrentSources();
  std::lock_guard<std::mutex> guard(lock);
  if (cached && cached->sources == now) return cached;
  auto t = std::make_shared<Trust>();
  t->sources = now;
  X509_STORE* store = X509_STORE_new();
  X509_STORE_set_default_paths(store);  // SSL_CERT_FILE and SSL_CERT_DIR, else the system's
  for (auto& root : q9crypt::TrustedRoots()) X509_STORE_add_cert(store, root.get());
  ERR_clear_error();  // a root found twice is no failure
  t->store.reset(store, StoreFree());
  // Kept as DER because BuildChain recognises a distrusted certificate by comparing whole
  // encodings, not names or keys.
  for (auto& d : q9crypt::DisallowedCertificates()) t->distrusted.push_back(Der(d.get()));
  cached = t;
  return cached;
}

// --- chain contexts ----------------------------------------------------------------------

struct ChainImpl : CERT_CHAIN_CONTEXT {
  CERT_SIMPLE_CHAIN simple{};
  CERT_SIMPLE_CHAIN* simpleList[1]{};
  std::vector<CERT_CHAIN_ELEMENT> elements;
  std::vector<CERT_CHAIN_ELEMENT*> elementList;
  // The first reference belongs to the caller of CertGetCertificateChain.
  int refs = 1;
  std::mutex refLock;
  ~ChainImpl() {
    for (auto& e : elements) q9crypt::CertFreeCertificateContext(e.pCertContext);
  }
};

// The downcast holds only for contexts made by CertGetCertificateChain; a CERT_CHAIN_CONTEXT that
// a caller filled in itself must not reach it.
ChainImpl* Impl(PCCERT_CHAIN_CONTEXT c) { return const_cast<ChainImpl*>(static_cast<const ChainImpl*>(c)); }

// Folds OpenSSL's many verify errors into the few bits the policy knows. Keys that are too small
// and digests that are too weak count as a bad signature, which no ignore flag forgives. A code
// without a case still sets a bit, so no reported fault is lost.
DWORD TrustBit(int error) {
  switch (error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return CERT_TRUST_IS_NOT_TIME_VALID;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
    case X509_V_ERR_EE_KEY_TOO_SMALL:
    case X509_V_ERR_CA_MD_TOO_WEAK:
      return CERT_TRUST_IS_NOT_SIGNATURE_VALID;
    case X509_V_ERR_INVALID_PURPOSE:
      return CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return CERT_TRUST_IS_UNTRUSTED_ROOT;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_CHAIN_TOO_LONG:
      return CERT_TRUST_IS_PARTIAL_CHAIN;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_INVALID_NON_CA:
    case X509_V_ERR_PROXY_PATH_LENGTH_EXCEEDED:
      return CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
    case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
    case X509_V_ERR_INVALID_EXTENSION:
      return CERT_TRUST_INVALID_EXTENSION;
    case X509_V_ERR_CERT_REVOKED:
      return CERT_TRUST_IS_REVOKED;
    case X509_V_ERR_PERMITTED_VIOLATION:
    case X509_V_ERR_EXCLUDED_VIOLATION:
    case X509_V_ERR_SUBTREE_MINMAX:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX:
    case X509_V_ERR_UNSUPPORTED_NAME_SYNTAX:
      return CERT_TRUST_INVALID_NAME_CONSTRAINTS;
    case X509_V_ERR_INVALID_POLICY_EXTENSION:
    case X509_V_ERR_NO_EXPLICIT_POLICY:
      return CERT_TRUST_INVALID_POLICY_CONSTRAINTS;
    default:
      return CERT_TRUST_IS_PARTIAL_CHAIN;  // a chain that could not be completed for another reason
  }
}

struct VerifyErrors {
  std::vector<std::pair<int, DWORD>> byDepth;  // (depth, trust bit)
};

int ErrorsIndex() {
  static int index = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Records every fault and goes on, so the whole chain is judged.
int CollectErrors(int ok, X509_STORE_CTX* ctx) {
  // OpenSSL also calls back for elements that pass, with ok set; only faults are recorded. One
  // depth may be recorded several times, since BuildChain merges the bits.
  if (!ok) {
    auto* errors = static_cast<VerifyErrors*>(X509_STORE_CTX_get_ex_data(ctx, ErrorsIndex()));
    if (errors) errors->byDepth.emplace_back(X509_STORE_CTX_get_error_depth(ctx), TrustBit(X509_STORE_CTX_get_error(ctx)));
  }
  // Returning 1 overrides the fault, so the result of X509_verify_cert no longer tells whether the
  // chain is good. Only the collected errors do.
  return 1;
}

// Compares the dotted text of the identifiers. Without parameters the answer is false, which
// leaves the chain unchecked for purpose.
bool HasUsage(const CERT_CHAIN_PARA* para, const char* oid) {
  if (!para) return false;
  const CERT_ENHKEY_USAGE& u = para->RequestedUsage.Usage;
  for (DWORD i = 0; i < u.cUsageIdentifier; ++i)
    if (u.rgpszUsageIdentifier && u.rgpszUsageIdentifier[i] && std::strcmp(u.rgpszUsageIdentifier[i], oid) == 0)
      return true;
  return false;
}

void AddStoreCerts(HCERTSTORE store, STACK_OF(X509) * into) {
  if (!store) return;
  for (PCCERT_CONTEXT c = q9crypt::CertEnumCertificatesInStore(store, nullptr); c;
       c = q9crypt::CertEnumCertificatesInStore(store, c)) {
    X509* x = q9crypt::CertContextX509(c);
    // The enumeration frees the previous context at each step, so the stack needs its own
    // reference to the certificate.
    if (x && X509_up_ref(x)) sk_X509_push(into, x);
  }
}

}  // namespace

// Stores the certificates on the X509 rather than on the context, where CertGetCertificateChain
// looks for them later. The stack is copied with new references, so the caller keeps its own; an
// earlier attachment is released and replaced.
void AttachPeerChain(PCCERT_CONTEXT cert, STACK_OF(X509) * sent) {
  X509* x = q9crypt::CertContextX509(cert);
  if (!x || !sent) return;
  STACK_OF(X509)* copy = X509_chain_up_ref(sent);
  if (!copy) return;
  if (auto* old = static_cast<STACK_OF(X509)*>(X509_get_ex_data(x, PeerChainIndex()))) sk_X509_pop_free(old, X509_free);
  X509_set_ex_data(x, PeerChainIndex(), copy);
}

namespace {

// The chain OpenSSL builds for a leaf over the current trust anchors, with
// the faults of each element as trust bits.
struct BuiltChain {
  StackPtr certs;              // leaf first; none when nothing could be built
  // Always as long as the element list that CertGetCertificateChain makes, which reads it by the
  // same index.
  std::vector<DWORD> status;   // one per element (the leaf alone when nothing was built)
  // The bits of all elements or'ed together.
  DWORD all = 0;
};

// False when the verification could not even start (no memory).
bool BuildChain(X509* leaf, STACK_OF(X509) * untrusted, int purpose, const FILETIME* time, BuiltChain* out) {
  // The verify context only borrows the store, so this reference must last as long as ctx, even if
  // another thread replaces the cached anchors meanwhile.
  std::shared_ptr<const Trust> trust = CurrentTrust();
  std::unique_ptr<X509_STORE_CTX, CtxFree> ctx(X509_STORE_CTX_new());
  if (!ctx || !X509_STORE_CTX_init(ctx.get(), trust->store.get(), leaf, untrusted)) {
    ERR_clear_error();
    return false;
  }
  VerifyErrors errors;
  X509_STORE_CTX_set_ex_data(ctx.get(), ErrorsIndex(), &errors);
  X509_STORE_CTX_set_verify_cb(ctx.get(), CollectErrors);
  // With purpose 0 the extended key usage is not tested for server or client use.
  if (purpose) X509_STORE_CTX_set_purpose(ctx.get(), purpose);
  // Without a time the certificates are judged at the present moment.
  if (time) X509_STORE_CTX_set_time(ctx.get(), 0, static_cast<time_t>(q9crypt::UnixFromFileTime(*time)));
  // The result is dropped on purpose: CollectErrors lets every fault pass and has noted them all.
  // The error queue is then cleared so that later OpenSSL calls on this thread don't find old
  // entries.
  X509_verify_cert(ctx.get());
  ERR_clear_error();

  // This takes references of its own, so the chain outlives the verify context.
  out->certs.reset(X509_STORE_CTX_get1_chain(ctx.get()));
  const int n = out->certs ? sk_X509_num(out->certs.get()) : 0;
  if (n == 0) errors.byDepth.emplace_back(0, CERT_TRUST_IS_PARTIAL_CHAIN);  // the certificate alone
  // At least one entry, so that the size - 1 below cannot wrap around and the leaf has a place for
  // its bits.
  out->status.assign(static_cast<std::size_t>(std::max(n, 1)), 0);
  if (!trust->distrusted.empty()) {
    // Every element is compared, so a distrusted intermediate or root condemns the chain as much
    // as a distrusted leaf.
    for (int i = 0; i < n; ++i) {
      std::vector<unsigned char> der = Der(sk_X509_value(out->certs.get(), i));
      for (const auto& d : trust->distrusted)
        if (d == der) errors.byDepth.emplace_back(i, CERT_TRUST_IS_EXPLICIT_DISTRUST);
    }
  }
  // A root that is not among the anchors: OpenSSL reports that as a missing issuer or a
  // self-signed certificate, both seen above.
  out->all = 0;
  // Faults are spread over the elements, and a depth outside the chain goes to the nearest end:
  // depth 3 in a chain of two lands on element 1. An expired leaf under an unknown root gives one
  // time bit at 0, one root bit at 1, and both in all.
  for (auto& [depth, bit] : errors.byDepth) {
    std::size_t at = std::min<std::size_t>(static_cast<std::size_t>(depth < 0 ? 0 : depth), out->status.size() - 1);
    out->status[at] |= bit;
    out->all |= bit;
  }
  return true;
}

}  // namespace

// TRUE means that a chain was built, not that it is trusted; the faults are in the trust bits. The
// caller owns one reference and gives it back with CertFreeCertificateChain. Only the default
// engine (null) is accepted, and *chain is null after any failure.
BOOL CertGetCertificateChain(HCERTCHAINENGINE engine, PCCERT_CONTEXT cert, const FILETIME* time,
                             HCERTSTORE additionalStore, const CERT_CHAIN_PARA* para, DWORD, void*,
                             PCCERT_CHAIN_CONTEXT* chain) {
  if (chain) *chain = nullptr;
  X509* leaf = q9crypt::CertContextX509(cert);
  if (engine || !leaf || !chain) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  StackPtr untrusted(sk_X509_new_null());
  // The untrusted pool only helps to find issuers; being in it makes no certificate an anchor. It
  // is filled from the certificates the server sent, the caller's store and the leaf's own store.
  if (auto* sent = static_cast<STACK_OF(X509)*>(X509_get_ex_data(leaf, PeerChainIndex())))
    for (int i = 0; i < sk_X509_num(sent); ++i)
      if (X509_up_ref(sk_X509_value(sent, i))) sk_X509_push(untrusted.get(), sk_X509_value(sent, i));
  AddStoreCerts(additionalStore, untrusted.get());
  // The same store is not read twice when the caller passes the one the leaf came from.
  if (cert->hCertStore && cert->hCertStore != additionalStore) AddStoreCerts(cert->hCertStore, untrusted.get());

  int purpose = 0;
  // If both usages are requested, the server purpose wins; any other usage leaves the purpose at
  // 0.
  if (HasUsage(para, szOID_PKIX_KP_SERVER_AUTH)) purpose = X509_PURPOSE_SSL_SERVER;
  else if (HasUsage(para, szOID_PKIX_KP_CLIENT_AUTH)) purpose = X509_PURPOSE_SSL_CLIENT;
  BuiltChain built;
  if (!BuildChain(leaf, untrusted.get(), purpose, time, &built)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  auto* c = new ChainImpl();
  const int n = built.certs ? sk_X509_num(built.certs.get()) : 0;
  // Even without a chain the caller finds the leaf as element 0, carrying the partial-chain bit.
  if (n == 0) c->elements.push_back({sizeof(CERT_CHAIN_ELEMENT), q9crypt::CertDuplicateCertificateContext(cert), {}});
  for (int i = 0; i < n; ++i) {
    PCCERT_CONTEXT ctxCert = nullptr;
    if (i == 0) {
      ctxCert = q9crypt::CertDuplicateCertificateContext(cert);  // keeps its store and key
    } else {
      // Issuers come from OpenSSL as bare X509 objects, so each gets a new context made from its
      // encoding, which the chain owns.
      std::vector<unsigned char> der = Der(sk_X509_value(built.certs.get(), i));
      ctxCert = q9crypt::CertCreateCertificateContext(q9crypt::X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    }
    c->elements.push_back({sizeof(CERT_CHAIN_ELEMENT), ctxCert, {}});
  }
  for (std::size_t i = 0; i < c->elements.size(); ++i) c->elements[i].TrustStatus.dwErrorStatus = built.status[i];
  const DWORD all = built.all;
  // The addresses are taken only after the last push_back, because a growing vector moves its
  // elements. Nothing may be added to elements from here on.
  for (auto& e : c->elements) c->elementList.push_back(&e);
  c->simple = {sizeof(CERT_SIMPLE_CHAIN), {all, 0}, static_cast<DWORD>(c->elements.size()), c->elementList.data()};
  c->simpleList[0] = &c->simple;
  c->cbSize = sizeof(CERT_CHAIN_CONTEXT);
  c->TrustStatus = {all, 0};
  c->cChain = 1;
  c->rgpChain = c->simpleList;
  *chain = c;
  return TRUE;
}

void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chain) {
  if (!chain) return;
  ChainImpl* c = Impl(chain);
  {
    // The inner block releases the lock before the delete, since the mutex is a member of the
    // object that is destroyed.
    std::lock_guard<std::mutex> g(c->refLock);
    if (--c->refs > 0) return;
  }
  delete c;
}

// Returns the same pointer with one more reference, so every duplicate needs its own
// CertFreeCertificateChain. Null passes through.
PCCERT_CHAIN_CONTEXT CertDuplicateCertificateChain(PCCERT_CHAIN_CONTEXT chain) {
  if (chain) {
    std::lock_guard<std::mutex> g(Impl(chain)->refLock);
    ++Impl(chain)->refs;
  }
  return chain;
}

namespace {

bool HostMatches(X509* leaf, const char16_t* name) {
  std::string host = WideToUtf8(name);
  // An IPv6 literal may come in the brackets of a URL, which neither inet_pton nor the certificate
  // check understands.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned char buf[16];
  // An address must match an IP entry of the certificate and a name a DNS entry, so the form of
  // the host decides the check. The parsed bytes in buf are not used.
  if (inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1)
    return X509_check_ip_asc(leaf, host.c_str(), 0) == 1;
  return X509_check_host(leaf, host.c_str(), host.size(), 0, nullptr) == 1;
}

// The first element with one of the bits, for the status indexes.
LONG ElementWith(const std::vector<DWORD>& status, DWORD bits) {
  // The leaf comes first, so of several elements with the fault the one nearest the leaf is
  // reported.
  for (std::size_t i = 0; i < status.size(); ++i)
    if (status[i] & bits) return static_cast<LONG>(i);
  return -1;
}

// The first fault of the chain that the policy does not forgive (0: none),
// and in *element the element it is found on. 'status' holds the trust bits
// of each element, leaf first; 'all' those of the whole chain.
LONG PolicyError(const std::vector<DWORD>& status, DWORD all, X509* leaf, const SSL_EXTRA_CERT_CHAIN_POLICY_PARA* ssl,
                 LONG* element) {
  *element = -1;
  // Without SSL parameters, as under the base policy, nothing is forgiven and no host name is
  // compared.
  const DWORD ignore = ssl ? ssl->fdwChecks : 0;
  struct Rule {
    DWORD bits;
    DWORD ignoredBy;  // 0: never ignored
    LONG error;
  };
  // The order decides which error is reported when there are several, and the faults that no flag
  // forgives stand first. A chain with an unknown root and a wrong usage reports
  // CERT_E_UNTRUSTEDROOT; with SECURITY_FLAG_IGNORE_UNKNOWN_CA set it goes on to
  // CERT_E_WRONG_USAGE.
  const Rule rules[] = {
      {CERT_TRUST_IS_NOT_SIGNATURE_VALID, 0, TRUST_E_CERT_SIGNATURE},
      {CERT_TRUST_IS_EXPLICIT_DISTRUST, 0, TRUST_E_EXPLICIT_DISTRUST},
      {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, 0, TRUST_E_BASIC_CONSTRAINTS},
      {CERT_TRUST_INVALID_EXTENSION, 0, CERT_E_CRITICAL},
      {CERT_TRUST_INVALID_NAME_CONSTRAINTS, 0, CERT_E_INVALID_NAME},
      {CERT_TRUST_INVALID_POLICY_CONSTRAINTS, 0, CERT_E_INVALID_POLICY},
      {CERT_TRUST_IS_REVOKED, 0, CERT_E_REVOKED},
      {CERT_TRUST_IS_UNTRUSTED_ROOT, SECURITY_FLAG_IGNORE_UNKNOWN_CA, CERT_E_UNTRUSTEDROOT},
      {CERT_TRUST_IS_PARTIAL_CHAIN, SECURITY_FLAG_IGNORE_UNKNOWN_CA, CERT_E_CHAINING},
      {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, SECURITY_FLAG_IGNORE_WRONG_USAGE, CERT_E_WRONG_USAGE},
  };
  for (const Rule& r : rules) {
    if (!(all & r.bits) || (r.ignoredBy && (ignore & r.ignoredBy))) continue;
    *element = ElementWith(status, r.bits);
    return r.error;
  }
  // The name comes before the dates, so an expired certificate for another host reports
  // CERT_E_CN_NO_MATCH. A null server name skips the comparison.
  if (ssl && ssl->dwAuthType == AUTHTYPE_SERVER && ssl->pwszServerName && !(ignore & SECURITY_FLAG_IGNORE_CERT_CN_INVALID)) {
    if (!leaf || !HostMatches(leaf, ssl->pwszServerName)) {
      *element = 0;
      return CERT_E_CN_NO_MATCH;
    }
  }
  // Validity is judged last, so CERT_E_EXPIRED means that the checks above found nothing they do
  // not forgive.
  if ((all & CERT_TRUST_IS_NOT_TIME_VALID) && !(ignore & SECURITY_FLAG_IGNORE_CERT_DATE_INVALID)) {
    *element = ElementWith(status, CERT_TRUST_IS_NOT_TIME_VALID);
    return CERT_E_EXPIRED;
  }
  return 0;
}

}  // namespace

BOOL CertVerifyCertificateChainPolicy(const char* policy, PCCERT_CHAIN_CONTEXT chain,
                                      const CERT_CHAIN_POLICY_PARA* para, CERT_CHAIN_POLICY_STATUS* status) {
  // The policy is compared as a pointer value, not as text, so only the two constants themselves
  // are accepted.
  if ((policy != CERT_CHAIN_POLICY_SSL && policy != CERT_CHAIN_POLICY_BASE) || !chain || !status || chain->cChain == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const SSL_EXTRA_CERT_CHAIN_POLICY_PARA* ssl = nullptr;
  if (policy == CERT_CHAIN_POLICY_SSL && para && para->pvExtraPolicyPara)
    ssl = static_cast<const SSL_EXTRA_CERT_CHAIN_POLICY_PARA*>(para->pvExtraPolicyPara);
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  std::vector<DWORD> elements;
  for (DWORD i = 0; i < simple->cElement; ++i) elements.push_back(simple->rgpElement[i]->TrustStatus.dwErrorStatus);
  X509* leaf = simple->cElement ? q9crypt::CertContextX509(simple->rgpElement[0]->pCertContext) : nullptr;
  LONG element = -1;
  const LONG error = PolicyError(elements, chain->TrustStatus.dwErrorStatus, leaf, ssl, &element);
  // The verdict is here and not in the return value: TRUE only says that the policy was applied.
  // With no error both indexes are -1.
  status->dwError = static_cast<DWORD>(error);
  status->lChainIndex = error ? 0 : -1;
  status->lElementIndex = error ? element : -1;
  return TRUE;
}

// The same decision as a chain context and the SSL policy give, made on the
// certificates themselves: the handshake has them parsed already.
LONG ServerCertificateError(X509* leaf, STACK_OF(X509) * sent, const char* host, DWORD ignoreFlags) {
  if (!leaf) return CERT_E_CHAINING;
  BuiltChain built;
  // A verification that cannot start is reported as an error, never as 0, so lack of memory does
  // not let a certificate through.
  if (!BuildChain(leaf, sent, X509_PURPOSE_SSL_SERVER, nullptr, &built)) return CERT_E_CHAINING;
  // The parameters keep a pointer into this string, so it must live until PolicyError has
  // returned.
  std::u16string name = Utf8ToWide(host ? host : "");
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{sizeof(SSL_EXTRA_CERT_CHAIN_POLICY_PARA), AUTHTYPE_SERVER, ignoreFlags,
                                       name.c_str()};
  LONG element = -1;
  return PolicyError(built.status, built.all, leaf, &ssl, &element);
}

namespace {

bool UsableFor(X509* x, const char* usage) {
  if (!usage) return true;
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr));
  if (!eku) return true;  // no restriction
  bool ok = false;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku) && !ok; ++i) {
    char oid[80];
    // The last argument asks for the dotted form even where OpenSSL knows a name, because usage is
    // a dotted identifier.
    OBJ_obj2txt(oid, sizeof(oid), sk_ASN1_OBJECT_value(eku, i), 1);
    ok = std::strcmp(oid, usage) == 0 || std::strcmp(oid, "2.5.29.37.0") == 0;  // or any usage
  }
  sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
  return ok;
}

bool NamesIssuer(PCCERT_CHAIN_CONTEXT chain, const CERT_CHAIN_FIND_BY_ISSUER_PARA* p) {
  // An empty list means that the server named no issuers, so any chain will do.
  if (!p->cIssuer) return true;
  const CERT_SIMPLE_CHAIN* s = chain->rgpChain[0];
  for (DWORD i = 0; i < s->cElement; ++i) {
    // The issuer name of every element is compared, not just the leaf's. If A issued the leaf and
    // B issued A, a list that names only B matches at element 1. The encodings must be equal byte
    // for byte.
    const q9crypt::CERT_INFO* info = s->rgpElement[i]->pCertContext->pCertInfo;
    for (DWORD k = 0; k < p->cIssuer; ++k) {
      const CERT_NAME_BLOB& want = p->rgIssuer[k];
      if (want.cbData == info->Issuer.cbData && std::memcmp(want.pbData, info->Issuer.pbData, want.cbData) == 0)
        return true;
    }
  }
  return false;
}

}  // namespace

// Finds the next certificate in the store that has a private key, fits the usage and leads to a
// wanted issuer. To walk all matches, the caller passes the last result as prev, which is freed
// here on every path and must not be used again.
PCCERT_CHAIN_CONTEXT CertFindChainInStore(HCERTSTORE store, DWORD, DWORD, DWORD findType, const void* findPara,
                                          PCCERT_CHAIN_CONTEXT prev) {
  PCCERT_CONTEXT cursor = nullptr;
  if (prev) {
    // The leaf is duplicated before prev is freed, because the chain may hold the last reference
    // to it. It marks the place in the store where the search goes on.
    cursor = q9crypt::CertDuplicateCertificateContext(prev->rgpChain[0]->rgpElement[0]->pCertContext);
    CertFreeCertificateChain(prev);
  }
  const auto* p = static_cast<const CERT_CHAIN_FIND_BY_ISSUER_PARA*>(findPara);
  if (!store || findType != CERT_CHAIN_FIND_BY_ISSUER || !p) {
    if (cursor) q9crypt::CertFreeCertificateContext(cursor);
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The enumeration continues behind the cursor (and frees it).
  for (PCCERT_CONTEXT c = q9crypt::CertEnumCertificatesInStore(store, cursor); c;
       c = q9crypt::CertEnumCertificatesInStore(store, c)) {
    X509* x = q9crypt::CertContextX509(c);
    // The cheap tests come before a chain is built. Skipping needs no release here, since the next
    // enumeration step frees c.
    if (!x || !q9crypt::CertContextPrivateKey(c) || !UsableFor(x, p->pszUsageIdentifier)) continue;
    const char* usage = p->pszUsageIdentifier;
    char* usages[1] = {const_cast<char*>(usage)};
    CERT_CHAIN_PARA para{sizeof(CERT_CHAIN_PARA), {USAGE_MATCH_TYPE_AND, {usage ? 1u : 0u, usage ? usages : nullptr}}};
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // The store also serves as the source of intermediates. Trust faults do not rule a chain out:
    // they stay in its trust bits, and only a failure to build one skips the certificate.
    if (!CertGetCertificateChain(nullptr, c, nullptr, store, &para, 0, nullptr, &chain)) continue;
    if (NamesIssuer(chain, p)) {
      // Leaving the loop early means that no further step frees c; the chain holds its own
      // reference to the certificate.
      q9crypt::CertFreeCertificateContext(c);
      return chain;
    }
    CertFreeCertificateChain(chain);
  }
  // Also the normal end of a walk, so a caller tells it from bad arguments by this code.
  SetLastError(q9crypt::CRYPT_E_NOT_FOUND);
  return nullptr;
}

}  // namespace q9tls
