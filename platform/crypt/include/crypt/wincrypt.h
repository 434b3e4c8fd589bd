// Certificate and signed-message interface of the platform layer, in the shape
// the installer and the session code expect of the system's certificate
// library: certificate contexts, stores, signed messages and decoders.
// Everything is OpenSSL underneath; structures returned through a caller's
// buffer are laid out flat (pointers point into that same buffer).
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypt/trust_errors.h"
#include "win/types.h"

// The certificate library's own types, for the two accessors below that hand them on.
struct x509_st;
struct evp_pkey_st;

namespace q9crypt {

using HCERTSTORE = void*;
using HCRYPTMSG = void*;
using HCRYPTPROV = std::uintptr_t;

using FILETIME = ::FILETIME;

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};

struct CRYPT_DATA_BLOB {
  DWORD cbData;
  BYTE* pbData;
};
using CRYPT_INTEGER_BLOB = CRYPT_DATA_BLOB;
using CERT_NAME_BLOB = CRYPT_DATA_BLOB;
using CRYPT_OBJID_BLOB = CRYPT_DATA_BLOB;
using CRYPT_ATTR_BLOB = CRYPT_DATA_BLOB;
using CRYPT_HASH_BLOB = CRYPT_DATA_BLOB;

struct CRYPT_BIT_BLOB {
  DWORD cbData;
  BYTE* pbData;
  DWORD cUnusedBits;
};

struct CRYPT_ALGORITHM_IDENTIFIER {
  char* pszObjId;
  CRYPT_OBJID_BLOB Parameters;
};

struct CERT_PUBLIC_KEY_INFO {
  CRYPT_ALGORITHM_IDENTIFIER Algorithm;
  CRYPT_BIT_BLOB PublicKey;
};

struct CERT_INFO {
  DWORD dwVersion;
  CRYPT_INTEGER_BLOB SerialNumber;  // least significant byte first
  CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
  CERT_NAME_BLOB Issuer;            // DER of the issuer name
  FILETIME NotBefore;
  FILETIME NotAfter;
  CERT_NAME_BLOB Subject;           // DER of the subject name
  CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
};

struct CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;
  DWORD cbCertEncoded;
  CERT_INFO* pCertInfo;
  HCERTSTORE hCertStore;
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;

struct CRYPT_ATTRIBUTE {
  char* pszObjId;
  DWORD cValue;
  CRYPT_ATTR_BLOB* rgValue;  // each value as DER
};

struct CRYPT_ATTRIBUTES {
  DWORD cAttr;
  CRYPT_ATTRIBUTE* rgAttr;
};

struct CMSG_SIGNER_INFO {
  DWORD dwVersion;
  CERT_NAME_BLOB Issuer;
  CRYPT_INTEGER_BLOB SerialNumber;  // least significant byte first
  CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
  CRYPT_ALGORITHM_IDENTIFIER HashEncryptionAlgorithm;
  CRYPT_DATA_BLOB EncryptedHash;
  CRYPT_ATTRIBUTES AuthAttrs;
  CRYPT_ATTRIBUTES UnauthAttrs;
};
using PCMSG_SIGNER_INFO = CMSG_SIGNER_INFO*;

constexpr DWORD SPC_URL_LINK_CHOICE = 1;
constexpr DWORD SPC_MONIKER_LINK_CHOICE = 2;
constexpr DWORD SPC_FILE_LINK_CHOICE = 3;

struct SPC_SERIALIZED_OBJECT {
  BYTE ClassId[16];
  CRYPT_DATA_BLOB SerializedData;
};

struct SPC_LINK {
  DWORD dwLinkChoice;
  union {
    char16_t* pwszUrl;
    SPC_SERIALIZED_OBJECT Moniker;
    char16_t* pwszFile;
  };
};

struct SPC_SP_OPUS_INFO {
  const char16_t* pwszProgramName;
  SPC_LINK* pMoreInfo;
  SPC_LINK* pPublisherInfo;
};

struct CTL_USAGE {
  DWORD cUsageIdentifier;
  char** rgpszUsageIdentifier;
};
using CERT_ENHKEY_USAGE = CTL_USAGE;

struct CERT_ISSUER_SERIAL_NUMBER {
  CERT_NAME_BLOB Issuer;
  CRYPT_INTEGER_BLOB SerialNumber;
};

// Encodings
constexpr DWORD X509_ASN_ENCODING = 0x00000001;
constexpr DWORD PKCS_7_ASN_ENCODING = 0x00010000;

// CryptQueryObject
constexpr DWORD CERT_QUERY_OBJECT_FILE = 1;
constexpr DWORD CERT_QUERY_CONTENT_PKCS7_SIGNED_EMBED = 10;
constexpr DWORD CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED = 1u << CERT_QUERY_CONTENT_PKCS7_SIGNED_EMBED;
constexpr DWORD CERT_QUERY_FORMAT_BINARY = 1;
constexpr DWORD CERT_QUERY_FORMAT_FLAG_BINARY = 1u << CERT_QUERY_FORMAT_BINARY;

// CryptMsgGetParam
constexpr DWORD CMSG_SIGNER_COUNT_PARAM = 5;
constexpr DWORD CMSG_SIGNER_INFO_PARAM = 6;

// CertFindCertificateInStore
constexpr DWORD CERT_FIND_ANY = 0;
constexpr DWORD CERT_FIND_SUBJECT_CERT = 11 << 16;
constexpr DWORD CERT_FIND_EXISTING = 13 << 16;
constexpr DWORD CERT_FIND_SHA1_HASH = 1 << 16;

// CertGetNameStringA
constexpr DWORD CERT_NAME_SIMPLE_DISPLAY_TYPE = 4;
constexpr DWORD CERT_NAME_ISSUER_FLAG = 0x1;

// CertOpenStore
inline const char* const CERT_STORE_PROV_SYSTEM_W = reinterpret_cast<const char*>(10);
constexpr DWORD CERT_SYSTEM_STORE_CURRENT_USER = 1u << 16;
constexpr DWORD CERT_SYSTEM_STORE_LOCAL_MACHINE = 2u << 16;
constexpr DWORD CERT_SYSTEM_STORE_LOCATION_MASK = 0x00FF0000;
constexpr DWORD CERT_STORE_READONLY_FLAG = 0x00008000;
constexpr DWORD CERT_STORE_OPEN_EXISTING_FLAG = 0x00004000;

// CertGetCertificateContextProperty
constexpr DWORD CERT_HASH_PROP_ID = 3;
constexpr DWORD CERT_SHA1_HASH_PROP_ID = CERT_HASH_PROP_ID;

// CryptDecodeObject structure types that are not object identifiers
inline const char* const PKCS7_SIGNER_INFO = reinterpret_cast<const char*>(500);

// Object identifiers used by the callers
constexpr const char* SPC_SP_OPUS_INFO_OBJID = "1.3.6.1.4.1.311.2.1.12";
constexpr const char* szOID_RSA_counterSign = "1.2.840.113549.1.9.6";
constexpr const char* szOID_RSA_signingTime = "1.2.840.113549.1.9.5";
constexpr const char* szOID_PKIX_KP_CLIENT_AUTH = "1.3.6.1.5.5.7.3.2";
constexpr const char* szOID_PKIX_KP_CODE_SIGNING = "1.3.6.1.5.5.7.3.3";

// Error numbers (HRESULT form, as the system reports them through GetLastError)
constexpr DWORD CRYPT_E_NOT_FOUND = 0x80092004u;
constexpr DWORD CRYPT_E_NO_MATCH = 0x80092009u;
constexpr DWORD CRYPT_E_BAD_ENCODE = 0x80092002u;
constexpr DWORD CRYPT_E_ASN1_BADTAG = 0x8009310Bu;
constexpr DWORD CRYPT_E_FILE_ERROR = 0x80092003u;
constexpr DWORD CRYPT_E_INVALID_INDEX = 0x80091008u;
constexpr DWORD CRYPT_E_OSS_ERROR = 0x80093000u;

// --- signed messages -------------------------------------------------------
// Reads the signature of a file: the Authenticode signature embedded in a
// cabinet, or the detached signature "FILE.p7s" beside a program or library.
// Only CERT_QUERY_OBJECT_FILE with a UTF-16 path is supported. On success the
// caller owns *phCertStore (the message's certificates) and *phMsg.
BOOL CryptQueryObject(DWORD dwObjectType, const void* pvObject, DWORD dwExpectedContentTypeFlags,
                      DWORD dwExpectedFormatTypeFlags, DWORD dwFlags, DWORD* pdwMsgAndCertEncodingType,
                      DWORD* pdwContentType, DWORD* pdwFormatType, HCERTSTORE* phCertStore, HCRYPTMSG* phMsg,
                      const void** ppvContext);
// CMSG_SIGNER_COUNT_PARAM (a DWORD) and CMSG_SIGNER_INFO_PARAM (a flat
// CMSG_SIGNER_INFO); a null pvData asks for the size.
BOOL CryptMsgGetParam(HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex, void* pvData, DWORD* pcbData);
BOOL CryptMsgClose(HCRYPTMSG hCryptMsg);
// Decodes SPC_SP_OPUS_INFO_OBJID (SPC_SP_OPUS_INFO), PKCS7_SIGNER_INFO
// (CMSG_SIGNER_INFO) and szOID_RSA_signingTime (FILETIME, UTC).
BOOL CryptDecodeObject(DWORD dwCertEncodingType, const char* lpszStructType, const BYTE* pbEncoded, DWORD cbEncoded,
                       DWORD dwFlags, void* pvStructInfo, DWORD* pcbStructInfo);

// --- certificate stores -------------------------------------------------------
// CERT_STORE_PROV_SYSTEM_W only: pvPara is the UTF-16 store name; the location
// comes from dwFlags (current user or local machine). See certstore.h.
HCERTSTORE CertOpenStore(const char* lpszStoreProvider, DWORD dwEncodingType, HCRYPTPROV hCryptProv, DWORD dwFlags,
                         const void* pvPara);
BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags);
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext);
// CERT_FIND_SUBJECT_CERT (pvFindPara: CERT_INFO* with Issuer and SerialNumber),
// CERT_FIND_EXISTING (pvFindPara: PCCERT_CONTEXT), CERT_FIND_SHA1_HASH
// (CRYPT_HASH_BLOB*), CERT_FIND_ANY.
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, DWORD dwFindFlags,
                                          DWORD dwFindType, const void* pvFindPara, PCCERT_CONTEXT pPrevCertContext);
// Adds a copy of the certificate to a store (CERT_STORE_ADD_ALWAYS semantics);
// for a store opened from a folder it is written there as PEM.
BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext, DWORD dwAddDisposition,
                                      PCCERT_CONTEXT* ppStoreContext);
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext);
// Builds a context from DER bytes (not in any store).
PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded, DWORD cbCertEncoded);

// --- certificate properties ---------------------------------------------------
// CERT_NAME_SIMPLE_DISPLAY_TYPE: the common name, else the organisation unit,
// else the organisation, else the e-mail address. Result: characters written
// with the terminator (1 and an empty text when there is no name).
DWORD CertGetNameStringA(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags, void* pvTypePara, char* pszNameString,
                         DWORD cchNameString);
// The enhanced key usage list; an empty list (cUsageIdentifier 0) with
// last error CRYPT_E_NOT_FOUND when the certificate has no such extension.
BOOL CertGetEnhancedKeyUsage(PCCERT_CONTEXT pCertContext, DWORD dwFlags, CERT_ENHKEY_USAGE* pUsage, DWORD* pcbUsage);
// CERT_HASH_PROP_ID: the SHA-1 thumbprint.
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData, DWORD* pcbData);

// --- platform extras (no counterpart in the original interface) ---------------
::x509_st* CertContextX509(PCCERT_CONTEXT pCertContext);        // borrowed
::evp_pkey_st* CertContextPrivateKey(PCCERT_CONTEXT pCertContext);  // borrowed, null when none

// FILETIME <-> Unix time, and to the local time broken down.
FILETIME FileTimeFromUnix(std::int64_t seconds);
std::int64_t UnixFromFileTime(const FILETIME& ft);
BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st);
BOOL FileTimeToLocalFileTime(const FILETIME* ft, FILETIME* local);

}  // namespace q9crypt
