/*
 * Reads the signature embedded in a file, keeps the details of its signer and time stamp, and
 * decides whether that signer is accepted. ProcessFile comes first: it frees earlier results, then
 * fills the signer record and file name that the name getters, IsSignerTrusted and
 * IsSignatureValid work on. IsSignerTrusted compares names, serial number and public key with
 * tables from a setting file, and failing that looks for the certificate in a machine store. A
 * separate group searches the current user's store for a client certificate by thumbprint. The
 * crypt32 functions are resolved at run time, so methods test their pointers before use.
 */
#include "certinfo.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>

#include "crypt/certstore.h"
#include "crypt/wintrust.h"
#include "m_paths.h"
#include "m_exception.h"
#include "m_log.h"
#include "win/codepage.h"

using namespace q9crypt;

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// Counts UTF-16 units with the terminator, so a path of up to 1040 units fits. A longer one takes
// the too-long branch in ProcessFile.
constexpr int kWidePathChars = 1041;

// The first attribute with the object identifier that carries a value.
const CRYPT_ATTRIBUTE* FindAttribute(const CRYPT_ATTRIBUTES& attrs, const char* oid) {
  // The first entry with a matching identifier decides. If it has no value the result is null, and
  // later entries with the same identifier are not tried. Callers can therefore read rgValue[0] of
  // a non-null result without another check.
  for (DWORD i = 0; i < attrs.cAttr; ++i)
    if (std::strcmp(attrs.rgAttr[i].pszObjId, oid) == 0) return attrs.rgAttr[i].cValue ? &attrs.rgAttr[i] : nullptr;
  return nullptr;
}

// Zero-filled blocks that the object owns and frees.
void* ZeroBlock(std::size_t n) { return std::calloc(n ? n : 1, 1); }

// Takes the pointer by reference and clears it, so freeing the same record twice does no harm. The
// const is removed because free accepts a plain pointer.
template <class T>
void FreeBlock(T*& p) {
  std::free(const_cast<std::remove_const_t<T>*>(p));
  p = nullptr;
}

// The built-in rows of the maker's signer table: the company name with its
// legal-form suffix under an extended-validation and an ordinary code-signing
// authority of one service, the plain name under two generations of another.
const MakerSignerTables::NameRow kDefaultNames[] = {
    {"Halbrook, Inc.", "Q9 Trust Services EV Code Signing CA"},
    {"Halbrook, Inc.", "Q9 Trust Services Code Signing CA"},
    {"Halbrook", "Q9 Code Signing CA"},
    {"Halbrook", "Q9 Code Signing CA G2"},
};

// Text made up of blanks alone gives an empty string. For " ab " the first and last positions are
// 1 and 2, so 2 - 1 + 1 = 2 characters are kept.
std::string Trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  std::size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// An odd number of digits gets a leading zero, so "ABC" is read as 0A BC. Empty input returns
// false because it yields no bytes. After a false result, out may hold the bytes converted so far.
bool HexToBytes(const std::string& hex, std::vector<BYTE>& out) {
  std::string h = hex.size() % 2 ? "0" + hex : hex;
  out.clear();
  for (std::size_t i = 0; i < h.size(); i += 2) {
    char* end = nullptr;
    std::string pair = h.substr(i, 2);
    long v = std::strtol(pair.c_str(), &end, 16);
    // strtol stops at the first character that is not a hex digit. For "1G" end points at the G
    // instead of the terminator, and the whole text is refused.
    if (*end) return false;
    out.push_back(static_cast<BYTE>(v));
  }
  return !out.empty();
}

}  // namespace

std::string MakerSignerTables::SettingFile() { return StoreRoot(StoreLocation::LocalMachine) + "/maker-signers.conf"; }

// Reads lines of the form "signer = subject | issuer" and "key = serial publickey". Blank lines,
// lines starting with # and lines that do not fit are passed over without an error. The file is
// read again on each call, so a change takes effect at the next check.
MakerSignerTables MakerSignerTables::Load() {
  MakerSignerTables t;
  std::ifstream in(SettingFile());
  if (!in) {
    // Without the setting file just the names are filled in. The key list stays empty, so
    // IsOurSerialNumberAndPubKey finds no match and the signer has to be found in the certificate
    // store. A file that exists replaces these rows entirely, even if it holds no signer lines.
    t.names.assign(std::begin(kDefaultNames), std::end(kDefaultNames));
    return t;
  }
  std::string line;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    // Splits at the first equals sign, so the value may contain more of them.
    std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
    if (key == "signer") {
      std::size_t bar = value.find('|');
      if (bar != std::string::npos) t.names.push_back({Trim(value.substr(0, bar)), Trim(value.substr(bar + 1))});
    } else if (key == "key") {
      std::istringstream fields(value);
      std::string serial, pub;
      KeyEntry e;
      // The serial is written as certificates print it (most significant
      // byte first) and kept the way the certificate interface gives it.
      if (fields >> serial >> pub && HexToBytes(serial, e.serial)) {
        // As encoded in the certificate: a leading zero keeps a serial with
        // its top bit set positive.
        if (e.serial.front() & 0x80) e.serial.insert(e.serial.begin(), 0);
        // A serial written as 8F12 has its top bit set and becomes 00 8F 12, then 12 8F 00 after
        // the reversal. Written as 008F12 it gives the same bytes, because its first byte is
        // already zero.
        std::reverse(e.serial.begin(), e.serial.end());
        e.publicKeyHex = pub;
        t.keys.push_back(std::move(e));
      }
    }
  }
  return t;
}

// The caller owns the copy and releases it with free, as FreeBlock does. The block has one unit
// more than the text and is zero-filled, which supplies the terminator. The result is null for
// null input or when memory runs out.
char16_t* AllocateWideStringCopy(const char16_t* text) {
  if (!text) return nullptr;
  std::size_t n = WideLength(text);
  auto* copy = static_cast<char16_t*>(std::calloc(n + 1, sizeof(char16_t)));
  if (copy) std::memcpy(copy, text, n * sizeof(char16_t));
  return copy;
}

CCertInfo::CCertInfo() {
  m_hCrypt32 = LoadLibraryA("crypt32.dll");
  if (!m_hCrypt32) return;
  // Casts the address to the type of the member it is stored in. A function that the library does
  // not export leaves its member null, which the methods check for before they call it.
  auto resolve = [this](auto& member, const char* name) {
    member = reinterpret_cast<std::remove_reference_t<decltype(member)>>(GetProcAddress(m_hCrypt32, name));
  };
  resolve(m_pfnCryptMsgGetParam, "CryptMsgGetParam");
  resolve(m_pfnCryptMsgClose, "CryptMsgClose");
  resolve(m_pfnCertOpenStore, "CertOpenStore");
  resolve(m_pfnCertCloseStore, "CertCloseStore");
  resolve(m_pfnCertFreeCertificateContext, "CertFreeCertificateContext");
  resolve(m_pfnCryptQueryObject, "CryptQueryObject");
  resolve(m_pfnCryptDecodeObject, "CryptDecodeObject");
  resolve(m_pfnCertFindCertificateInStore, "CertFindCertificateInStore");
  resolve(m_pfnCertGetNameStringA, "CertGetNameStringA");
  resolve(m_pfnCertEnumCertificatesInStore, "CertEnumCertificatesInStore");
  resolve(m_pfnCertGetCertificateContextProperty, "CertGetCertificateContextProperty");
  resolve(m_pfnCertGetEnhancedKeyUsage, "CertGetEnhancedKeyUsage");
}

CCertInfo::~CCertInfo() {
  // Has to run before the library is unloaded, because the certificate contexts are released
  // through a function pointer into it.
  FreeSignerInfo();
  if (m_hCrypt32) FreeLibrary(m_hCrypt32);
}

// The owner is passed in because the function that releases the certificate context is one of its
// members. Lengths are reset along with their pointers, so an emptied record does not claim to
// hold bytes.
void CCertInfo::FreeCertInfo(SignerCertInfo& s, CCertInfo* owner) {
  FreeBlock(s.szIssuerName);
  FreeBlock(s.szSubjectName);
  FreeBlock(s.pbSerialNumber);
  s.cbSerialNumber = 0;
  if (s.pCertContext) {
    if (owner->m_pfnCertFreeCertificateContext) owner->m_pfnCertFreeCertificateContext(s.pCertContext);
    s.pCertContext = nullptr;
  }
  FreeBlock(s.sIssuer.pbData);
  s.sIssuer.cbData = 0;
}

// Can be called repeatedly, since freed pointers are cleared. It also empties the file name, so
// after it IsSignatureValid has no file to check until ProcessFile sets one.
void CCertInfo::FreeSignerInfo() {
  FreeCertInfo(m_sSignerInfo, this);
  FreeCertInfo(m_sTimeStampInfo, this);
  FreeBlock(m_sProgramInfo.pwszProgramName);
  FreeBlock(m_sProgramInfo.pwszPublisherLink);
  FreeBlock(m_sProgramInfo.pwszMoreInfoLink);
  m_stTimeStamp = {};
  m_strFileName.Empty();
}

CString CCertInfo::GetSignerName() { return CString(m_sSignerInfo.szSubjectName); }
CString CCertInfo::GetIssuerName() { return CString(m_sSignerInfo.szIssuerName); }

// Opens the signature, reads the signer's record, finds its certificate among those in the
// message, and then does the same for the time stamp's signer. Steps that must succeed throw on
// failure, and success and failure both go through the cleanup at the end.
BOOL CCertInfo::ProcessFile(const char* a_pszFileName) {
  static const char* kWhere = "CCertInfo::ProcessFile";
  FreeSignerInfo();
  if (!a_pszFileName) {
    Q9LOG_ERROR(kWhere, "Filename missing");
    return FALSE;
  }
  if (!m_hCrypt32) {
    Q9LOG_ERROR(kWhere, "Crypt32 DLL not loaded");
    return FALSE;
  }
  // The cleanup at the end calls the release functions without testing their pointers again, so
  // they have to be checked here.
  if (!m_pfnCryptQueryObject || !m_pfnCryptMsgGetParam || !m_pfnCertFindCertificateInStore || !m_pfnCryptMsgClose ||
      !m_pfnCertCloseStore || !m_pfnCertFreeCertificateContext) {
    Q9LOG_ERROR(kWhere, "Crypt32 functions not loaded");
    return FALSE;
  }
  HCERTSTORE hStore = nullptr;
  HCRYPTMSG hMsg = nullptr;
  CMSG_SIGNER_INFO* pSignerInfo = nullptr;
  CMSG_SIGNER_INFO* pCounterSigner = nullptr;
  PCCERT_CONTEXT pFound = nullptr;
  PCCERT_CONTEXT pCounterCert = nullptr;
  BOOL result = FALSE;
  int code = 0;
  try {
    char16_t wide[kWidePathChars];
    // The length -1 makes the conversion include the terminating zero, so a successful call
    // returns at least 1, even for an empty name.
    int n = MultiByteToWideChar(CP_ACP, 0, a_pszFileName, -1, wide, kWidePathChars);
    if (n <= 0) {
      if (GetLastError() == ERROR_INSUFFICIENT_BUFFER) wide[0] = 0;  // too long: queried as the empty path
      else Q9_THROW(-1, kWhere, "StringToWideChar() failed", a_pszFileName, SGetLastErrorText());
    }
    // Set before the file is queried, so the name is available to IsSignatureValid even if reading
    // the signature fails.
    m_strFileName = a_pszFileName;

    if (!m_pfnCryptQueryObject(CERT_QUERY_OBJECT_FILE, wide, CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                               CERT_QUERY_FORMAT_FLAG_BINARY, 0, nullptr, nullptr, nullptr, &hStore, &hMsg, nullptr)) {
      DWORD e = GetLastError();
      if (e == CRYPT_E_NO_MATCH) {
        CString text = FormatArgs("Failed to get signature of \"%1\", error 0x80092009", a_pszFileName).str();
        Q9_THROW(-1, kWhere, text);
      }
      Q9_THROW(-1, kWhere, "CryptQueryObject() failed", SGetErrorText(e));
    }
    DWORD size = 0;
    // The first call asks for the size and the second fills the block. Index 0 selects the first
    // signer, and further signers of the message are not examined.
    if (!m_pfnCryptMsgGetParam(hMsg, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size))
      Q9_THROW(-1, kWhere, "CryptMsgGetParam() failed", SGetLastErrorText());
    pSignerInfo = static_cast<CMSG_SIGNER_INFO*>(ZeroBlock(size));
    if (!pSignerInfo) Q9_THROW(-1, kWhere, "failed to allocate memory for Signer Info");
    if (!m_pfnCryptMsgGetParam(hMsg, CMSG_SIGNER_INFO_PARAM, 0, pSignerInfo, &size))
      Q9_THROW(-1, kWhere, "CryptMsgGetParam() failed", SGetLastErrorText());

    GetProgAndPublisherInfo(pSignerInfo, m_sProgramInfo);

    CERT_INFO find{};
    // CERT_FIND_SUBJECT_CERT identifies a certificate by issuer and serial number, so the other
    // fields can stay zero. Both blobs point into the pSignerInfo block, which has to live until
    // the search is done.
    find.Issuer = pSignerInfo->Issuer;
    find.SerialNumber = pSignerInfo->SerialNumber;
    pFound = m_pfnCertFindCertificateInStore(hStore, kEncoding, 0, CERT_FIND_SUBJECT_CERT, &find, nullptr);
    if (!pFound) Q9_THROW(-1, kWhere, "CertFindCertificateInStore() failed", SGetLastErrorText());
    if (!GetCertificateInfo(pFound, m_sSignerInfo)) Q9_THROW(-1, kWhere, "GetCertificateInfo() failed", SGetLastErrorText());
    // Ownership moves to the member, which FreeCertInfo releases. Without clearing pFound, the
    // cleanup below would release the same context a second time.
    m_sSignerInfo.pCertContext = pFound;
    pFound = nullptr;
    // The issuer bytes belong to pSignerInfo, which is freed at the end of this method, so the
    // member needs its own copy. ZeroBlock allocates at least one byte, so null here means that
    // memory ran out, not that the issuer is empty.
    m_sSignerInfo.sIssuer.pbData = static_cast<BYTE*>(ZeroBlock(pSignerInfo->Issuer.cbData));
    if (!m_sSignerInfo.sIssuer.pbData) Q9_THROW(-1, kWhere, "m_sSignerInfo.sIssuer.pbData is NULL");
    std::memcpy(m_sSignerInfo.sIssuer.pbData, pSignerInfo->Issuer.pbData, pSignerInfo->Issuer.cbData);
    m_sSignerInfo.sIssuer.cbData = pSignerInfo->Issuer.cbData;

    // A file without a time stamp is still processed successfully. If there is one, however, its
    // signer's certificate has to be in the message, or the whole call fails.
    if (GetTimeStampSignerInfo(pSignerInfo, &pCounterSigner)) {
      CERT_INFO ts{};
      ts.Issuer = pCounterSigner->Issuer;
      ts.SerialNumber = pCounterSigner->SerialNumber;
      pCounterCert = m_pfnCertFindCertificateInStore(hStore, kEncoding, 0, CERT_FIND_SUBJECT_CERT, &ts, nullptr);
      if (!pCounterCert) Q9_THROW(-1, kWhere, "CertFindCertificateInStore() failed", SGetLastErrorText());
      // The results of these two calls are not checked: missing names or a missing signing time
      // leave those fields incomplete but do not fail the file.
      GetCertificateInfo(pCounterCert, m_sTimeStampInfo);
      GetDateOfTimeStamp(pCounterSigner, &m_stTimeStamp);
    }
    result = TRUE;
  }
  Q9_CATCH_BOUNDARY(kWhere, "CCertInfo::ProcessFile() - EXCEPTION", code)
  (void)code;
  // Runs after success and failure alike. Handles that were not reached or were passed on are
  // null, and the certificate contexts are released before the store they came from is closed.
  std::free(pSignerInfo);
  std::free(pCounterSigner);
  if (pCounterCert) m_pfnCertFreeCertificateContext(pCounterCert);
  if (pFound) m_pfnCertFreeCertificateContext(pFound);
  if (hStore) m_pfnCertCloseStore(hStore, 0);
  if (hMsg) m_pfnCryptMsgClose(hMsg);
  return result;
}

// Copies the serial number and both display names into the record. The pointers are overwritten
// without being freed, so the record must be empty on entry, as FreeSignerInfo leaves it. A serial
// that cannot be allocated keeps length 0 and does not fail the call, but a missing name does.
BOOL CCertInfo::GetCertificateInfo(PCCERT_CONTEXT a_pCert, SignerCertInfo& a_sInfo) {
  static const char* kWhere = "CCertInfo::GetCertificateInfo";
  BOOL ok = FALSE;
  int code = 0;
  try {
    if (!m_hCrypt32 || !m_pfnCertGetNameStringA) {
      Q9LOG_WARN(kWhere, "Crypt32 functions not available");
      return FALSE;
    }
    const CRYPT_INTEGER_BLOB& serial = a_pCert->pCertInfo->SerialNumber;
    if (serial.cbData) {
      a_sInfo.pbSerialNumber = static_cast<BYTE*>(ZeroBlock(serial.cbData));
      if (a_sInfo.pbSerialNumber) {
        std::memcpy(a_sInfo.pbSerialNumber, serial.pbData, serial.cbData);
        a_sInfo.cbSerialNumber = serial.cbData;
      }
    }
    // The first call returns the length including the terminator. The block is stored in the
    // record before it is filled, so FreeCertInfo releases it even when the second call fails.
    auto readName = [&](DWORD flags, char*& target, const char* sizeText, const char* readText) {
      DWORD n = m_pfnCertGetNameStringA(a_pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, nullptr, 0);
      if (!n) {
        Q9LOG_WARN(kWhere, sizeText);
        throw UBreakException();
      }
      target = static_cast<char*>(ZeroBlock(n));
      if (!target) {
        Q9LOG_WARNF(kWhere, "Failed to allocate memory (%1 bytes)", static_cast<unsigned>(n));
        throw UBreakException();
      }
      if (!m_pfnCertGetNameStringA(a_pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, target, n)) {
        Q9LOG_WARN(kWhere, readText);
        throw UBreakException();
      }
    };
    readName(CERT_NAME_ISSUER_FLAG, a_sInfo.szIssuerName, "Failed to get issuer name size", "Failed to get issuer name");
    readName(0, a_sInfo.szSubjectName, "Failed to get subject name size", "Failed to get subject name");
    ok = TRUE;
  }
  Q9_CATCH_BOUNDARY(kWhere, "CCertInfo::GetCertificateInfo::EXCEPTION!!!", code)
  (void)code;
  return ok;
}

// Program name and links are optional in a signature. Without the attribute this returns FALSE,
// which ProcessFile ignores, and the fields stay null.
BOOL CCertInfo::GetProgAndPublisherInfo(CMSG_SIGNER_INFO* a_pSignerInfo, ProgramPublisherInfo& a_sInfo) {
  static const char* kWhere = "CCertInfo::GetProgAndPublisherInfo";
  BOOL ok = FALSE;
  int code = 0;
  SPC_SP_OPUS_INFO* opus = nullptr;
  try {
    if (!m_hCrypt32 || !m_pfnCryptDecodeObject) {
      Q9LOG_WARN(kWhere, "Crypt32 functions not available");
      return FALSE;
    }
    const CRYPT_ATTRIBUTE* attr = FindAttribute(a_pSignerInfo->AuthAttrs, SPC_SP_OPUS_INFO_OBJID);
    if (!attr) return FALSE;
    DWORD size = 0;
    // The same call is made twice, first without a buffer to learn the size. That size also covers
    // the strings the structure points to, since they are placed in the same block.
    if (!m_pfnCryptDecodeObject(kEncoding, SPC_SP_OPUS_INFO_OBJID, attr->rgValue[0].pbData, attr->rgValue[0].cbData, 0,
                                nullptr, &size)) {
      Q9LOG_WARN(kWhere, "Failed to get size of publisher information");
      throw UBreakException();
    }
    opus = static_cast<SPC_SP_OPUS_INFO*>(ZeroBlock(size));
    if (!opus) {
      Q9LOG_WARN(kWhere, "Failed to allocate memory for publisher information");
      throw UBreakException();
    }
    if (!m_pfnCryptDecodeObject(kEncoding, SPC_SP_OPUS_INFO_OBJID, attr->rgValue[0].pbData, attr->rgValue[0].cbData, 0,
                                opus, &size)) {
      Q9LOG_WARNF(kWhere, "Failed to get publisher information (error: %1)", static_cast<unsigned>(GetLastError()));
      throw UBreakException();
    }
    // A link holds either a web address or a file name, and the choice field says which member of
    // the union is valid. Other kinds give null.
    auto linkText = [](const SPC_LINK* link) -> char16_t* {
      if (!link) return nullptr;
      if (link->dwLinkChoice == SPC_URL_LINK_CHOICE) return AllocateWideStringCopy(link->pwszUrl);
      if (link->dwLinkChoice == SPC_FILE_LINK_CHOICE) return AllocateWideStringCopy(link->pwszFile);
      return nullptr;
    };
    // The strings lie inside the opus block, which is freed below, so copies are stored.
    a_sInfo.pwszProgramName = AllocateWideStringCopy(opus->pwszProgramName);
    a_sInfo.pwszPublisherLink = linkText(opus->pPublisherInfo);
    a_sInfo.pwszMoreInfoLink = linkText(opus->pMoreInfo);
    ok = TRUE;
  }
  Q9_CATCH_BOUNDARY(kWhere, "CCertInfo::GetProgAndPublisherInfo::EXCEPTION!!!", code)
  (void)code;
  std::free(opus);
  return ok;
}

// The caller frees the block behind a_ppCounterSigner, even after FALSE, because the second
// decoding step can fail once the block has been allocated. ProcessFile does so in its cleanup.
BOOL CCertInfo::GetTimeStampSignerInfo(CMSG_SIGNER_INFO* a_pSignerInfo, CMSG_SIGNER_INFO** a_ppCounterSigner) {
  static const char* kWhere = "CCertInfo::GetTimeStampSignerInfo";
  BOOL ok = FALSE;
  int code = 0;
  try {
    if (!m_hCrypt32 || !m_pfnCryptDecodeObject) {
      Q9LOG_WARN(kWhere, "Crypt32 functions not available");
      return FALSE;
    }
    *a_ppCounterSigner = nullptr;
    // The countersignature covers the finished signature, so it is added afterwards and is found
    // among the unauthenticated attributes. Its value is itself an encoded signer record.
    const CRYPT_ATTRIBUTE* attr = FindAttribute(a_pSignerInfo->UnauthAttrs, szOID_RSA_counterSign);
    if (!attr) return FALSE;
    DWORD size = 0;
    if (!m_pfnCryptDecodeObject(kEncoding, q9crypt::PKCS7_SIGNER_INFO, attr->rgValue[0].pbData, attr->rgValue[0].cbData, 0,
                                nullptr, &size)) {
      Q9LOG_WARNF(kWhere, "Failed to get size for signer information (error: %1)", static_cast<unsigned>(GetLastError()));
      throw UBreakException();
    }
    *a_ppCounterSigner = static_cast<CMSG_SIGNER_INFO*>(ZeroBlock(size));
    if (!*a_ppCounterSigner) {
      Q9LOG_WARN(kWhere, "Failed to allocate memory for signer information");
      throw UBreakException();
    }
    if (!m_pfnCryptDecodeObject(kEncoding, q9crypt::PKCS7_SIGNER_INFO, attr->rgValue[0].pbData, attr->rgValue[0].cbData, 0,
                                *a_ppCounterSigner, &size)) {
      Q9LOG_WARNF(kWhere, "Failed to get signer information for timestamp certificate (error: %1)",
                  static_cast<unsigned>(GetLastError()));
      throw UBreakException();
    }
    ok = TRUE;
  }
  Q9_CATCH_BOUNDARY(kWhere, "CCertInfo::GetTimeStampSignerInfo", code)
  (void)code;
  return ok;
}

// The result is local time: the signing time is decoded as UTC and converted before it is split
// into date and time fields. On FALSE from a missing attribute or a failed decode, the output is
// left untouched.
BOOL CCertInfo::GetDateOfTimeStamp(CMSG_SIGNER_INFO* a_pCounterSigner, SYSTEMTIME* a_pst) {
  if (!m_hCrypt32 || !m_pfnCryptDecodeObject) {
    Q9LOG_WARN("CCertInfo::GetDateOfTimeStamp", "Crypt32 functions not available");
    return FALSE;
  }
  const CRYPT_ATTRIBUTE* attr = FindAttribute(a_pCounterSigner->AuthAttrs, szOID_RSA_signingTime);
  if (!attr) return FALSE;
  ::FILETIME ft{}, local{};
  // A FILETIME has a fixed size, so no separate call is needed to ask for it.
  DWORD size = sizeof ft;
  if (!m_pfnCryptDecodeObject(kEncoding, szOID_RSA_signingTime, attr->rgValue[0].pbData, attr->rgValue[0].cbData, 0,
                              &ft, &size))
    return FALSE;
  FileTimeToLocalFileTime(&ft, &local);
  return FileTimeToSystemTime(&local, a_pst);
}

// --- certificate store access and client-certificate tests -------------------------

HCERTSTORE CCertInfo::CertOpenStore() {
  if (!m_pfnCertOpenStore) {
    Q9LOG_WARN("CCertInfo::CertOpenStore", "Crypt32 functions not available");
    return nullptr;
  }
  // Opens the personal store of the current user. The caller has to close a non-null result with
  // CertCloseStore.
  HCERTSTORE h = m_pfnCertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
  if (!h) Q9LOG_WARNF("CCertInfo::CertOpenStore", "Failed to open certificate store (error: %1)", static_cast<unsigned>(GetLastError()));
  return h;
}

// Start with null and pass the previous certificate back in to get the next one. The enumeration
// releases the certificate passed in, so a caller that goes on must not free it as well.
PCCERT_CONTEXT CCertInfo::CertEnumCertificatesInStore(HCERTSTORE a_hStore, PCCERT_CONTEXT a_pPrev) {
  if (!m_pfnCertEnumCertificatesInStore) {
    Q9LOG_WARN("CCertInfo::CertEnumCertificatesInStore", "Crypt32 functions not available");
    return nullptr;
  }
  return m_pfnCertEnumCertificatesInStore(a_hStore, a_pPrev);
}

BOOL CCertInfo::CertCloseStore(HCERTSTORE a_hStore) {
  if (!m_pfnCertCloseStore) {
    Q9LOG_WARN("CCertInfo::CertCloseStore", "Crypt32 functions not available");
    return FALSE;
  }
  return m_pfnCertCloseStore(a_hStore, 0);
}

// Reads the certificate's enhanced key usages, asking for the size first. A certificate that lists
// usages qualifies when client authentication is among them.
BOOL CCertInfo::IsClientCertificate(PCCERT_CONTEXT a_pCert) {
  static const char* kWhere = "CCertInfo::IsClientCertificate";
  BOOL ok = FALSE;
  int code = 0;
  void* block = nullptr;
  try {
    if (!m_hCrypt32 || !m_pfnCertGetEnhancedKeyUsage)
      Q9_THROW(-1, kWhere, SFormat("%s crypt32 functions not loaded", "CCertInfo::IsClientCertificate:"));
    DWORD size = 0;
    m_pfnCertGetEnhancedKeyUsage(a_pCert, 0, nullptr, &size);
    if (size == 0) return TRUE;
    block = std::malloc(size);
    if (!block) return FALSE;
    if (!m_pfnCertGetEnhancedKeyUsage(a_pCert, 0, static_cast<CERT_ENHKEY_USAGE*>(block), &size)) {
      // Returning from here skips the free at the end of the method, so the block is released
      // first.
      std::free(block);
      return FALSE;
    }
    auto* usage = static_cast<CERT_ENHKEY_USAGE*>(block);
    if (usage->cUsageIdentifier == 0) {
      ok = TRUE;
    } else {
      for (DWORD i = 0; i < usage->cUsageIdentifier; ++i)
        if (std::strcmp(usage->rgpszUsageIdentifier[i], szOID_PKIX_KP_CLIENT_AUTH) == 0) ok = TRUE;
    }
  }
  Q9_CATCH_BOUNDARY(kWhere, "CCertInfo::IsClientCertificate - EXCEPTION", code)
  (void)code;
  std::free(block);
  return ok;
}

// Compares thumbprints without regard to case, against hex digits without separators as
// GetClientCertHash writes them. The caller must release a non-null result. Null means an empty
// hash, a store that could not be opened or no match.
PCCERT_CONTEXT CCertInfo::FindClientCertificate(const CString& a_csHash) {
  PCCERT_CONTEXT found = nullptr;
  if (a_csHash.IsEmpty()) return nullptr;
  HCERTSTORE store = CertOpenStore();
  if (!store) return nullptr;
  for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr); cert;
       cert = CertEnumCertificatesInStore(store, cert)) {
    if (!IsClientCertificate(cert)) continue;
    const CString thumbprint = GetClientCertHash(cert);
    // A certificate whose hash could not be read gives an empty thumbprint. It is passed over, and
    // the search goes on with the next one.
    if (thumbprint.IsEmpty() || thumbprint.CompareNoCase(a_csHash) != 0) continue;
    found = cert;  // the enumeration's reference passes to the caller
    // Leaving the loop before the next enumeration call keeps the certificate alive, because that
    // call would release it.
    break;
  }
  CertCloseStore(store);
  return found;
}

// Returns the certificate's hash property as uppercase hex, or empty text when it cannot be read.
// The size is asked for first, and the buffer is given at least one byte so that its data pointer
// is usable.
CString CCertInfo::GetClientCertHash(PCCERT_CONTEXT a_pCert) {
  static const char* kWhere = "CCertInfo::GetClientCertHash";
  CString text;
  int code = 0;
  try {
    if (!m_hCrypt32 || !m_pfnCertGetCertificateContextProperty)
      Q9_THROW(-1, kWhere, SFormat("%s crypt32 functions not loaded", "CCertInfo::GetClientCertHash:"));
    DWORD size = 0;
    m_pfnCertGetCertificateContextProperty(a_pCert, CERT_HASH_PROP_ID, nullptr, &size);
    if (size == 0)
      Q9LOG_ERROR(kWhere, SFormat("CertGetCertificateContextProperty returns 0 byte. LastError: %d", static_cast<int>(GetLastError())));
    std::vector<BYTE> hash(size ? size : 1);
    if (!m_pfnCertGetCertificateContextProperty(a_pCert, CERT_HASH_PROP_ID, hash.data(), &size)) {
      Q9LOG_ERROR(kWhere, SFormat("CertGetCertificateContextProperty fails. LastError: %d", static_cast<int>(GetLastError())));
      return CString();
    }
    // Two digits per byte keep leading zeros: 0A stays "0A", and a 20-byte hash gives 40
    // characters.
    for (DWORD i = 0; i < size; ++i) text += SFormat("%02X", hash[i]);
  }
  Q9_CATCH_BOUNDARY(kWhere, "CCertInfo::GetClientCertHash - EXCEPTION", code)
  (void)code;
  return text;
}

// --- signer trust decision and signature check ----------------------------------------

BOOL CCertInfo::IsSignatureValid() {
  static const char* kWhere = "CCertInfo::IsSignatureValid";
  BOOL accepted = FALSE;
  int code = 0;
  HMODULE lib = nullptr;
  try {
    lib = LoadLibraryA("Wintrust.dll");
    if (!lib) Q9_THROW(-1, kWhere, "LoadLibrary() failed", SFormat("%u", GetLastError()));
    auto verify = reinterpret_cast<decltype(&WinVerifyTrust)>(GetProcAddress(lib, "WinVerifyTrust"));
    if (!verify) Q9_THROW(-1, kWhere, "GetProcAddress() failed", SGetLastErrorText());
    // The buffer has room for the name and its terminator. For a 10-character ASCII name the
    // conversion returns 11, and the resize cuts the text back to 10. A failed conversion returns
    // 0 and leaves the path empty.
    std::u16string path(static_cast<std::size_t>(m_strFileName.GetLength()) + 1, u'\0');
    int n = MultiByteToWideChar(CP_ACP, 0, m_strFileName.GetString(), -1, path.data(), static_cast<int>(path.size()));
    path.resize(n > 0 ? static_cast<std::size_t>(n - 1) : 0);
    WINTRUST_FILE_INFO fi{16, path.c_str(), nullptr, nullptr};
    WINTRUST_DATA data{};
    data.cbStruct = 48;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &fi;
    data.dwProvFlags = WTD_SAFER_FLAG;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    // An empty path, from a failed conversion or because no file was processed, is reported as
    // unsigned without calling the verifier.
    LONG r = path.empty() ? TRUST_E_NOSIGNATURE : verify(nullptr, &action, &data);
    accepted = r == 0 || r == CERT_E_EXPIRED || r == CERT_E_UNTRUSTEDROOT || r == CERT_E_UNTRUSTEDTESTROOT;
    Q9LOG_DETAIL(kWhere, "filename, res", m_strFileName, accepted ? 0 : -1);
    if (!accepted) Q9_THROW(-1, kWhere, "valid signature was not found", SGetErrorText(static_cast<DWORD>(r)));
  }
  Q9_CATCH_BOUNDARY(kWhere, "CheckSignature() - EXCEPTION", code)
  (void)code;
  if (lib) FreeLibrary(lib);
  return accepted;
}

// Accepts a signer in one of two ways: through the tables of known names, serials and keys, or
// because its certificate is in the machine's Q9QuenmarRoot store. It does not check the file's
// signature, which is the task of IsSignatureValid.
BOOL CCertInfo::IsSignerTrusted() {
  static const char* kWhere = "CCertInfo::IsSignerTrusted";
  BOOL trusted = FALSE;
  int code = 0;
  HCERTSTORE store = nullptr;
  PCCERT_CONTEXT found = nullptr;
  try {
    if (!m_sSignerInfo.pCertContext) Q9_THROW(-1, kWhere, "no info about certificate, m_sSignerInfo.pCertContext is NULL");
    // This return comes before the store is opened, so there is nothing to release when it skips
    // the cleanup below.
    if (IsKnownSignerName()) {
      Q9LOG_DETAIL(kWhere, "the file is signed by Halbrook certificate");
      return TRUE;
    }
    Q9LOG_DETAIL(kWhere, "the file is signed by 3rd party certificate");
    if (!m_hCrypt32 || !m_pfnCertOpenStore || !m_pfnCertCloseStore || !m_pfnCertFindCertificateInStore)
      Q9_THROW(-1, kWhere, "crypt32 functions not loaded");
    store = m_pfnCertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG,
                               u"Q9QuenmarRoot");
    if (!store) Q9_THROW(-1, kWhere, "CertOpenStore() failed", SGetLastErrorText());
    // CERT_FIND_EXISTING looks for this very certificate. The signer's own certificate has to be
    // in the store, and having its issuer there is not enough.
    found = m_pfnCertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_EXISTING, m_sSignerInfo.pCertContext, nullptr);
    if (!found) Q9_THROW(-1, kWhere, "CertFindCertificateInStore() failed", SGetLastErrorText());
    Q9LOG_DETAIL(kWhere, "The signer certificate matches exactly one of the trusted certificates");
    trusted = TRUE;
  }
  Q9_CATCH_BOUNDARY(kWhere, "CCertInfo::IsSignerTrusted - EXCEPTION", code)
  (void)code;
  if (found && m_pfnCertFreeCertificateContext) m_pfnCertFreeCertificateContext(found);
  if (store && m_pfnCertCloseStore) m_pfnCertCloseStore(store, 0);
  return trusted;
}

// Subject and issuer must both equal one row, including case. The names alone do not suffice: a
// match leads on to the serial number and public key. That check does not depend on the row, so
// the first matching row can settle the result.
BOOL CCertInfo::IsKnownSignerName() {
  CString signer = GetSignerName();
  CString issuer = GetIssuerName();
  MakerSignerTables tables = MakerSignerTables::Load();
  for (const auto& row : tables.names) {
    if (row.subject.c_str() == signer && row.issuer.c_str() == issuer) return IsOurSerialNumberAndPubKey(m_sSignerInfo);
  }
  return FALSE;
}

// Serial number and public key must match the same table entry. A serial from one entry together
// with the key from another is refused.
BOOL CCertInfo::IsOurSerialNumberAndPubKey(SignerCertInfo& a_sSigner) {
  if (!a_sSigner.pCertContext) return FALSE;
  CString key;
  if (!BitBLOBToHexStr(a_sSigner.pCertContext->pCertInfo->SubjectPublicKeyInfo.PublicKey, key)) return FALSE;
  MakerSignerTables tables = MakerSignerTables::Load();
  for (const auto& e : tables.keys) {
    // The lengths are compared first so that memcmp does not read past the shorter serial. Both
    // sides hold the least significant byte first, which is why Load reverses the configured
    // digits.
    if (a_sSigner.cbSerialNumber != e.serial.size()) continue;
    if (std::memcmp(a_sSigner.pbSerialNumber, e.serial.data(), e.serial.size()) != 0) continue;
    // The configured key text may use upper or lower case, but it must have no separators, since
    // BinToHex writes none.
    if (key.CompareNoCase(e.publicKeyHex.c_str()) != 0) continue;
    Q9LOG_DETAIL("CCertInfo::IsOurSerialNumberAndPubKey", "package is signed by the trusted certificate", m_strFileName);
    return TRUE;
  }
  return FALSE;
}

// Writes two uppercase digits per byte, high half first: 3F gives '3' from the shift and 'F' from
// the mask. Zero bytes give an empty text.
BOOL CCertInfo::BinToHex(DWORD a_nBytes, const BYTE* a_pBytes, CString& a_csText) {
  try {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text(static_cast<std::size_t>(a_nBytes) * 2, '\0');
    for (DWORD i = 0; i < a_nBytes; ++i) {
      text[2 * i] = kDigits[a_pBytes[i] >> 4];
      text[2 * i + 1] = kDigits[a_pBytes[i] & 0x0F];
    }
    a_csText = text.c_str();
    return TRUE;
  } catch (...) {
    Q9LOG_CAUGHT("CCertInfo::BinToHex", "BinToHex() - Exception\n");
    return FALSE;
  }
}

// Converts the blob's whole bytes and does not consult its count of unused bits. For a public key
// that is the bare key data, without the algorithm identifier stored beside it.
BOOL CCertInfo::BitBLOBToHexStr(const CRYPT_BIT_BLOB& a_blob, CString& a_csText) {
  try {
    CString text;
    if (BinToHex(a_blob.cbData, a_blob.pbData, text)) a_csText = text;
    return TRUE;
  } catch (...) {
    Q9LOG_CAUGHT("CCertInfo::BitBLOBToHexStr", "BitBLOBToHexStr() - Exception\n");
    return FALSE;
  }
}
