// Certificate chains in the shape of the certificate library: building a
// server's or client's chain to the trusted roots, judging it with the SSL
// policy (with the ignore flags of the connection dialogs), and finding the
// client certificates of a store that chain to the issuers a server accepts.
//
// Trust: the suite's "Root" stores and OpenSSL's default verify paths (so
// SSL_CERT_FILE and SSL_CERT_DIR work as for every OpenSSL program); the
// "Disallowed" stores are distrusted. No revocation is checked.
#pragma once

#include <vector>

#include <openssl/x509.h>

#include "crypt/wincrypt.h"
#include "tls/sspi.h"

namespace q9tls {

using q9crypt::CERT_ENHKEY_USAGE;
using q9crypt::CERT_NAME_BLOB;
using q9crypt::FILETIME;
using q9crypt::HCERTSTORE;
using q9crypt::PCCERT_CONTEXT;

// Trust error bits of a chain and of its elements.
constexpr DWORD CERT_TRUST_NO_ERROR = 0;
constexpr DWORD CERT_TRUST_IS_NOT_TIME_VALID = 0x1;
constexpr DWORD CERT_TRUST_IS_REVOKED = 0x4;
constexpr DWORD CERT_TRUST_IS_NOT_SIGNATURE_VALID = 0x8;
constexpr DWORD CERT_TRUST_IS_NOT_VALID_FOR_USAGE = 0x10;
constexpr DWORD CERT_TRUST_IS_UNTRUSTED_ROOT = 0x20;
constexpr DWORD CERT_TRUST_IS_CYCLIC = 0x80;
constexpr DWORD CERT_TRUST_INVALID_EXTENSION = 0x100;
constexpr DWORD CERT_TRUST_INVALID_POLICY_CONSTRAINTS = 0x200;
constexpr DWORD CERT_TRUST_INVALID_BASIC_CONSTRAINTS = 0x400;
constexpr DWORD CERT_TRUST_INVALID_NAME_CONSTRAINTS = 0x800;
constexpr DWORD CERT_TRUST_IS_PARTIAL_CHAIN = 0x10000;
constexpr DWORD CERT_TRUST_IS_EXPLICIT_DISTRUST = 0x4000000;

// The chain and policy error numbers are in crypt/trust_errors.h.

struct CERT_TRUST_STATUS {
  DWORD dwErrorStatus;
  DWORD dwInfoStatus;
};

struct CERT_CHAIN_ELEMENT {
  DWORD cbSize;
  PCCERT_CONTEXT pCertContext;
  CERT_TRUST_STATUS TrustStatus;
};

struct CERT_SIMPLE_CHAIN {
  DWORD cbSize;
  CERT_TRUST_STATUS TrustStatus;
  DWORD cElement;
  CERT_CHAIN_ELEMENT** rgpElement;
};

struct CERT_CHAIN_CONTEXT {
  DWORD cbSize;
  CERT_TRUST_STATUS TrustStatus;
  DWORD cChain;
  CERT_SIMPLE_CHAIN** rgpChain;
};
using PCCERT_CHAIN_CONTEXT = const CERT_CHAIN_CONTEXT*;

constexpr DWORD USAGE_MATCH_TYPE_AND = 0;
constexpr DWORD USAGE_MATCH_TYPE_OR = 1;

struct CERT_USAGE_MATCH {
  DWORD dwType;
  CERT_ENHKEY_USAGE Usage;
};

struct CERT_CHAIN_PARA {
  DWORD cbSize;
  CERT_USAGE_MATCH RequestedUsage;
};

using HCERTCHAINENGINE = void*;

constexpr const char* szOID_PKIX_KP_SERVER_AUTH = "1.3.6.1.5.5.7.3.1";
constexpr const char* szOID_PKIX_KP_CLIENT_AUTH = "1.3.6.1.5.5.7.3.2";

// Builds the chain of a certificate. The intermediates come from the
// additional store, from the certificate's own store and from the
// certificates a TLS server sent with it (AttachPeerChain). A null time is
// now. Only the default engine (null) exists; flags are accepted.
BOOL CertGetCertificateChain(HCERTCHAINENGINE engine, PCCERT_CONTEXT cert, const FILETIME* time,
                             HCERTSTORE additionalStore, const CERT_CHAIN_PARA* para, DWORD flags, void* reserved,
                             PCCERT_CHAIN_CONTEXT* chain);
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chain);
PCCERT_CHAIN_CONTEXT CertDuplicateCertificateChain(PCCERT_CHAIN_CONTEXT chain);

// The certificates a TLS server sent behind its own; they travel with the
// server's certificate context (standing in for the context's own store of the
// secure channel) until the context is freed.
void AttachPeerChain(PCCERT_CONTEXT cert, STACK_OF(X509) * sent);

// --- policy ---------------------------------------------------------------------
inline const char* const CERT_CHAIN_POLICY_BASE = reinterpret_cast<const char*>(1);
inline const char* const CERT_CHAIN_POLICY_SSL = reinterpret_cast<const char*>(4);

constexpr DWORD AUTHTYPE_CLIENT = 1;
constexpr DWORD AUTHTYPE_SERVER = 2;

// Check flags of the SSL policy (the connection dialogs' ignore flags).

struct SSL_EXTRA_CERT_CHAIN_POLICY_PARA {
  DWORD cbSize;
  DWORD dwAuthType;
  DWORD fdwChecks;
  const char16_t* pwszServerName;
};

struct CERT_CHAIN_POLICY_PARA {
  DWORD cbSize;
  DWORD dwFlags;
  void* pvExtraPolicyPara;
};

struct CERT_CHAIN_POLICY_STATUS {
  DWORD cbSize;
  DWORD dwError;
  LONG lChainIndex;
  LONG lElementIndex;
  void* pvExtraPolicyStatus;
};

// Judges a chain: dwError 0, or the first fault that the flags do not ignore,
// checked in this order: signature, distrust, constraints and extensions,
// revocation, unknown or partial chain, usage, host name, validity period.
// FALSE (with the last error) only for bad arguments.
BOOL CertVerifyCertificateChainPolicy(const char* policy, PCCERT_CHAIN_CONTEXT chain,
                                      const CERT_CHAIN_POLICY_PARA* para, CERT_CHAIN_POLICY_STATUS* status);

// --- the suite's decision on a server certificate ------------------------------------

// The one decision on a TLS server's certificate, whichever road the
// connection takes: the chain of the leaf built to the trusted roots (the
// certificates the server sent serve as intermediates) for server
// authentication, then judged by the SSL policy for the host (a name or an
// address, with or without brackets) with the check flags to ignore. 0 when
// the certificate is accepted, else the policy's error (CERT_E_*, TRUST_E_*).
LONG ServerCertificateError(X509* leaf, STACK_OF(X509) * sent, const char* host, DWORD ignoreFlags);

// --- client certificates ------------------------------------------------------------
constexpr DWORD CERT_CHAIN_FIND_BY_ISSUER = 1;

struct CERT_CHAIN_FIND_BY_ISSUER_PARA {
  DWORD cbSize;
  const char* pszUsageIdentifier;
  DWORD dwKeySpec;
  DWORD dwAcquirePrivateKeyFlags;
  DWORD cIssuer;
  CERT_NAME_BLOB* rgIssuer;
  void* pfnFindCallback;
  void* pvFindArg;
};

// The next certificate of the store, after the one that ends prev (which is
// freed), that has its private key, may be used for the usage and whose chain
// names one of the issuers (any when there are none). Null at the end.
PCCERT_CHAIN_CONTEXT CertFindChainInStore(HCERTSTORE store, DWORD encoding, DWORD findFlags, DWORD findType,
                                          const void* findPara, PCCERT_CHAIN_CONTEXT prev);

}  // namespace q9tls
