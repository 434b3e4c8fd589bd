// Signed-file information, certificate-store access and the signer trust
// decision: one CCertInfo per check, on the caller's stack.
#pragma once

#include <string>
#include <vector>

#include "crypt/modules.h"
#include "crypt/wincrypt.h"
#include "m_strings.h"
#include "win/types.h"

struct SignerCertInfo {
  char* szIssuerName = nullptr;
  char* szSubjectName = nullptr;
  BYTE* pbSerialNumber = nullptr;  // least significant byte first
  DWORD cbSerialNumber = 0;
  q9crypt::PCCERT_CONTEXT pCertContext = nullptr;
  q9crypt::CRYPT_DATA_BLOB sIssuer = {0, nullptr};
};

struct ProgramPublisherInfo {
  char16_t* pwszProgramName = nullptr;
  char16_t* pwszPublisherLink = nullptr;
  char16_t* pwszMoreInfoLink = nullptr;
};

// A zero-filled copy of a wide text, owned by the caller (free with std::free).
char16_t* AllocateWideStringCopy(const char16_t* text);

// The maker's code-signing certificates: rows of (subject, issuer) names and
// entries of (serial number, public key). Read from the machine setting file
// "maker-signers.conf" in the machine's certificate-store folder; without it
// the built-in rows apply and the key table is empty.
struct MakerSignerTables {
  struct NameRow {
    std::string subject, issuer;
  };
  struct KeyEntry {
    std::vector<BYTE> serial;  // least significant byte first
    std::string publicKeyHex;
  };
  std::vector<NameRow> names;
  std::vector<KeyEntry> keys;
  static MakerSignerTables Load();
  static std::string SettingFile();
};

class CCertInfo {
 public:
  CCertInfo();
  virtual ~CCertInfo();
  CCertInfo(const CCertInfo&) = delete;
  CCertInfo& operator=(const CCertInfo&) = delete;

  // --- signed-file information ---
  BOOL ProcessFile(const char* a_pszFileName);
  CString GetSignerName();
  CString GetIssuerName();
  void FreeSignerInfo();

  // --- certificate store access and client-certificate tests ---
  q9crypt::HCERTSTORE CertOpenStore();
  q9crypt::PCCERT_CONTEXT CertEnumCertificatesInStore(q9crypt::HCERTSTORE a_hStore, q9crypt::PCCERT_CONTEXT a_pPrev);
  BOOL CertCloseStore(q9crypt::HCERTSTORE a_hStore);
  BOOL IsClientCertificate(q9crypt::PCCERT_CONTEXT a_pCert);
  CString GetClientCertHash(q9crypt::PCCERT_CONTEXT a_pCert);
  // The client-authentication certificate of the user's "MY" store whose
  // thumbprint is a_csHash (any case); the caller frees it. Null when none.
  q9crypt::PCCERT_CONTEXT FindClientCertificate(const CString& a_csHash);

  // --- signer trust decision and signature check ---
  BOOL IsSignatureValid();
  BOOL IsSignerTrusted();
  BOOL IsKnownSignerName();
  BOOL IsOurSerialNumberAndPubKey(SignerCertInfo& a_sSigner);
  static BOOL BitBLOBToHexStr(const q9crypt::CRYPT_BIT_BLOB& a_blob, CString& a_csText);
  static BOOL BinToHex(DWORD a_nBytes, const BYTE* a_pBytes, CString& a_csText);

  // What the last ProcessFile left (read by callers and tests).
  const SignerCertInfo& SignerInfo() const { return m_sSignerInfo; }
  const SignerCertInfo& TimeStampInfo() const { return m_sTimeStampInfo; }
  const q9crypt::SYSTEMTIME& TimeStamp() const { return m_stTimeStamp; }
  const ProgramPublisherInfo& ProgramInfo() const { return m_sProgramInfo; }
  const CString& FileName() const { return m_strFileName; }

 protected:
  BOOL GetCertificateInfo(q9crypt::PCCERT_CONTEXT a_pCert, SignerCertInfo& a_sInfo);
  BOOL GetProgAndPublisherInfo(q9crypt::CMSG_SIGNER_INFO* a_pSignerInfo, ProgramPublisherInfo& a_sInfo);
  BOOL GetTimeStampSignerInfo(q9crypt::CMSG_SIGNER_INFO* a_pSignerInfo, q9crypt::CMSG_SIGNER_INFO** a_ppCounterSigner);
  BOOL GetDateOfTimeStamp(q9crypt::CMSG_SIGNER_INFO* a_pCounterSigner, q9crypt::SYSTEMTIME* a_pst);

 private:
  static void FreeCertInfo(SignerCertInfo& a_sInfo, CCertInfo* a_pOwner);

  decltype(&q9crypt::CryptMsgGetParam) m_pfnCryptMsgGetParam = nullptr;
  decltype(&q9crypt::CryptMsgClose) m_pfnCryptMsgClose = nullptr;
  decltype(&q9crypt::CertOpenStore) m_pfnCertOpenStore = nullptr;
  decltype(&q9crypt::CertCloseStore) m_pfnCertCloseStore = nullptr;
  decltype(&q9crypt::CertFreeCertificateContext) m_pfnCertFreeCertificateContext = nullptr;
  decltype(&q9crypt::CryptQueryObject) m_pfnCryptQueryObject = nullptr;
  decltype(&q9crypt::CryptDecodeObject) m_pfnCryptDecodeObject = nullptr;
  decltype(&q9crypt::CertFindCertificateInStore) m_pfnCertFindCertificateInStore = nullptr;
  decltype(&q9crypt::CertGetNameStringA) m_pfnCertGetNameStringA = nullptr;
  decltype(&q9crypt::CertEnumCertificatesInStore) m_pfnCertEnumCertificatesInStore = nullptr;
  decltype(&q9crypt::CertGetCertificateContextProperty) m_pfnCertGetCertificateContextProperty = nullptr;
  decltype(&q9crypt::CertGetEnhancedKeyUsage) m_pfnCertGetEnhancedKeyUsage = nullptr;
  q9crypt::HMODULE m_hCrypt32 = nullptr;
  SignerCertInfo m_sSignerInfo;
  SignerCertInfo m_sTimeStampInfo;
  q9crypt::SYSTEMTIME m_stTimeStamp{};
  ProgramPublisherInfo m_sProgramInfo;
  CString m_strFileName;
};
