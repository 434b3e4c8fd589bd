/*
 * Checks signature verdicts, certificate stores, message decoding and module lookup against
 * certificates and packages made on the spot. CryptEnv builds these once, on first use, and points
 * the process at its own store folders; CryptTest hands them to each test and afterwards clears
 * the prompt and the module switches, which are shared by the process. Most verdicts go through
 * CryptTest::Verify, which calls WinVerifyTrust as an application would. Tests that look inside a
 * signature open the message and decode it in steps, asking for a size first and the data second.
 * The time stamp tests sign against a local server with a chosen clock, and the last one also
 * swaps or damages the tokens inside finished cabinets.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <unistd.h>
#include <vector>

#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "crypt/certstore.h"
#include "crypt/modules.h"
#include "crypt/wincrypt.h"
#include "crypt/wintrust.h"
#include "test_pki.h"
#include "test_tsa.h"
#include "win/codepage.h"

using namespace q9crypt;
namespace fs = std::filesystem;

namespace {

// Converts UTF-8 to UTF-16. One unit for each byte and one for the terminator is enough room,
// since no character takes more UTF-16 units than UTF-8 bytes. The length -1 makes the call count
// the terminator: "ab" gives n = 3 and the result is cut to 2. A failed conversion, n = 0, gives
// an empty string.
std::u16string W(const std::string& s) {
  std::u16string w(s.size() + 1, u'\0');
  int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), static_cast<int>(w.size()));
  w.resize(n > 0 ? static_cast<std::size_t>(n - 1) : 0);
  return w;
}

// The signed message embedded in a file, with the certificates it carries.
void OpenSignedFile(const std::string& path, HCERTSTORE* store, HCRYPTMSG* msg) {
  // A fatal assertion leaves only this helper, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE. On success both handles belong to the caller, who closes them with
  // CertCloseStore and CryptMsgClose.
  std::u16string w = W(path);
  ASSERT_TRUE(CryptQueryObject(CERT_QUERY_OBJECT_FILE, w.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                               CERT_QUERY_FORMAT_FLAG_BINARY, 0, nullptr, nullptr, nullptr, store, msg, nullptr));
}

// The first attribute of that type; null when there is none.
const CRYPT_ATTRIBUTE* FindAttribute(const CRYPT_ATTRIBUTES& attributes, const char* oid) {
  for (DWORD i = 0; i < attributes.cAttr; ++i)
    if (std::strcmp(attributes.rgAttr[i].pszObjId, oid) == 0) return &attributes.rgAttr[i];
  return nullptr;
}

// One PKI and one set of packages for the whole suite: key generation and
// signing are the slow part.
class CryptEnv {
 public:
  // The static local is built by the first test that asks and shared by the later ones, so tests
  // alter copies of its files under other names rather than the files themselves.
  static CryptEnv& Get() {
    static CryptEnv env;
    return env;
  }
  q9test::TempDir tmp;
  std::string stores, pkg;
  q9test::Identity root, signer, expired, serverOnly, otherRoot, otherSigner, distrusted;
  std::string signedCab, unsignedCab, tamperedCab, untrustedCab, expiredCab, wrongUsageCab, appendedCab, distrustedCab;
  std::string program, programWithoutAttributes;

 private:
  // Fatal assertions cannot be used in a constructor, so a failed step is recorded against the
  // test that runs first and the building goes on.
  CryptEnv() {
    stores = tmp.path() + "/stores";
    pkg = tmp.path() + "/pkg";
    // Both variables are set before anything is verified. With the store root in the temporary
    // directory and an empty CA bundle, verdicts rest on the certificates placed below and not on
    // those of the machine.
    setenv("Q9_CERTSTORE_ROOT", stores.c_str(), 1);
    q9test::WriteFile(tmp.path() + "/empty-bundle.pem", "");
    setenv("SSL_CERT_FILE", (tmp.path() + "/empty-bundle.pem").c_str(), 1);
    q9test::Pki pki(tmp.path() + "/pki");
    // The root starts a year back so that it covers the backdated certificates issued from it,
    // here and in the time stamp tests.
    root = pki.MakeRoot("Q9 Test Root CA", {.notBeforeDays = -365, .notAfterDays = 3650});
    signer = pki.Issue(root, "Q9 Test Signer", {.eku = {"codeSigning"}, .org = "Q9 Test"});
    expired = pki.Issue(root, "Q9 Expired Signer", {.notBeforeDays = -60, .notAfterDays = -1, .eku = {"codeSigning"}});
    serverOnly = pki.Issue(root, "Q9 Server Only", {.eku = {"serverAuth"}});
    distrusted = pki.Issue(root, "Q9 Distrusted Signer", {.eku = {"codeSigning"}});
    // This root is copied into no store, so its signer has a complete chain that ends in an
    // unknown root.
    otherRoot = pki.MakeRoot("Q9 Other Root CA");
    otherSigner = pki.Issue(otherRoot, "Q9 Other Signer", {.eku = {"codeSigning"}});
    fs::create_directories(stores + "/machine/Root");
    fs::copy_file(root.certFile, stores + "/machine/Root/root.pem");
    // The distrusted signer comes from the trusted root and has the right usage; its copy in
    // Disallowed is the one thing that makes it fail.
    fs::create_directories(stores + "/machine/Disallowed");
    fs::copy_file(distrusted.certFile, stores + "/machine/Disallowed/bad.pem");

    q9test::WriteFile(pkg + "/src/a.txt", "hello\n");
    std::string big;
    // Repeatable numbers in scattered order: i = 1 gives 7919, i = 2 gives 15838 % 10007 = 5831.
    // The text comes to about 195,000 bytes, so the compressed data reaches well past the byte
    // that is changed further down.
    for (int i = 0; i < 40000; ++i) big += std::to_string(i * 7919 % 10007) + ",";
    q9test::WriteFile(pkg + "/src/sub/b.bin", big);
    unsignedCab = pkg + "/unsigned.cab";
    EXPECT_TRUE(q9test::MakeCabinet(unsignedCab, pkg + "/src", {"a.txt", "sub/b.bin"}));
    // Every signed cabinet starts from the same unsigned one, so a difference in verdict between
    // them comes from the signer and not from the content.
    auto sign = [&](const q9test::Identity& id, const std::string& name, const std::string& extra = "") {
      std::string out = pkg + "/" + name;
      EXPECT_TRUE(q9test::SignCabinet(unsignedCab, out, id, extra)) << name;
      return out;
    };
    signedCab = sign(signer, "signed.cab", "-n 'Q9 Component' -i http://127.0.0.1/more");
    untrustedCab = sign(otherSigner, "untrusted.cab");
    expiredCab = sign(expired, "expired.cab");
    wrongUsageCab = sign(serverOnly, "wrongusage.cab");
    distrustedCab = sign(distrusted, "distrusted.cab");
    tamperedCab = pkg + "/tampered.cab";
    std::string data = q9test::ReadFile(signedCab);
    // XOR with a nonzero value changes the byte whatever it held, and the file keeps its length,
    // so the signature is still found and parsed and only the digest disagrees.
    data[200] ^= 0x55;  // inside the compressed data, before the signature
    q9test::WriteFile(tamperedCab, data);
    appendedCab = pkg + "/appended.cab";
    // The signed bytes stay as they were; five more follow the signature, and the file must then
    // count as changed.
    q9test::WriteFile(appendedCab, q9test::ReadFile(signedCab) + "extra");
    program = pkg + "/program.bin";
    q9test::WriteFile(program, "\x7f" "ELF pretend program");
    // The signature goes into a file of the same name with .p7s added. A copy of the program
    // therefore needs its .p7s copied under the matching name, or it counts as unsigned.
    EXPECT_TRUE(q9test::SignDetached(program, signer));
    // Signed without signed attributes: the signer's signature is over the file itself.
    programWithoutAttributes = pkg + "/program-noattr.bin";
    // 3 << 20 is 3145728 bytes of filler before the tail, so a check that reads in pieces has to
    // carry its digest across them.
    q9test::WriteFile(programWithoutAttributes, std::string(3 << 20, 'p') + "\x7f" "ELF a larger pretend program");
    std::string log;
    // -noattr leaves out the signed attributes, and with them the digest of the content. -binary
    // keeps openssl from converting line ends, so the signature covers the exact bytes of the
    // file.
    EXPECT_EQ(q9test::RunArgv({"openssl", "cms", "-sign", "-noattr", "-binary", "-md", "sha256", "-in",
                               programWithoutAttributes, "-signer", signer.certFile, "-inkey", signer.keyFile,
                               "-outform", "DER", "-out", programWithoutAttributes + ".p7s"},
                              &log),
              0)
        << log;
  }
};

class CryptTest : public ::testing::Test {
 protected:
  void SetUp() override { env = &CryptEnv::Get(); }
  // The prompt set by a test may hold references to that test's local variables, so it must not
  // outlive the test. Withdrawn modules or entries would likewise be missing for the next one.
  void TearDown() override {
    SetTrustPrompt(nullptr);
    ResetModules();
  }
  // Verifies a file by path or, when fd is 0 or more, through that open descriptor, carried in the
  // handle field. The structures point at locals of this function, which live until the call
  // returns. INVALID_HANDLE_VALUE as the window means that there is nobody to ask.
  LONG Verify(const std::string& path, DWORD ui, HWND hwnd, int fd = -1) {
    std::u16string w = W(path);
    WINTRUST_FILE_INFO fi{sizeof(WINTRUST_FILE_INFO), w.c_str(),
                          fd >= 0 ? reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd)) : nullptr, nullptr};
    WINTRUST_DATA d{};
    d.cbStruct = sizeof d;
    d.dwUIChoice = ui;
    d.dwUnionChoice = WTD_CHOICE_FILE;
    d.pFile = &fi;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    return WinVerifyTrust(hwnd, &action, &d);
  }
  CryptEnv* env = nullptr;
};

TEST_F(CryptTest, TrustResultsOfCabinetsAndPrograms) {
  struct Case {
    std::string file;
    LONG expected;
  };
  std::string missingSig = env->pkg + "/nosig.bin";
  q9test::WriteFile(missingSig, "no signature beside me");
  std::string changedProgram = env->pkg + "/changed.bin";
  // The shared program and its signature are copied first and only the copy is rewritten, so the
  // original stays good for the other tests. Its .p7s then speaks for content that is no longer
  // there.
  fs::copy_file(env->program, changedProgram, fs::copy_options::overwrite_existing);
  fs::copy_file(env->program + ".p7s", changedProgram + ".p7s", fs::copy_options::overwrite_existing);
  q9test::WriteFile(changedProgram, "\x7f" "ELF pretend program, patched");
  std::string changedWithoutAttributes = env->pkg + "/changed-noattr.bin";
  std::string bytes = q9test::ReadFile(env->programWithoutAttributes);
  // One bit in the middle of the filler turns a 'p' (0x70) into a 'q' (0x71); the length stays the
  // same.
  bytes[bytes.size() / 2] ^= 1;
  q9test::WriteFile(changedWithoutAttributes, bytes);
  fs::copy_file(env->programWithoutAttributes + ".p7s", changedWithoutAttributes + ".p7s",
                fs::copy_options::overwrite_existing);
  // The two changed programs fail differently. With signed attributes, the file's digest is
  // compared with the one recorded there, and a mismatch is TRUST_E_BAD_DIGEST. Without them, the
  // signature is over the content itself, so the same kind of change makes the signature check
  // fail, NTE_BAD_SIGNATURE.
  const Case cases[] = {
      {env->signedCab, 0},
      {env->unsignedCab, TRUST_E_NOSIGNATURE},
      {env->tamperedCab, TRUST_E_BAD_DIGEST},
      {env->appendedCab, TRUST_E_BAD_DIGEST},
      {env->untrustedCab, CERT_E_UNTRUSTEDROOT},
      {env->expiredCab, CERT_E_EXPIRED},
      {env->wrongUsageCab, CERT_E_WRONG_USAGE},
      {env->distrustedCab, TRUST_E_EXPLICIT_DISTRUST},
      {env->program, 0},
      {changedProgram, TRUST_E_BAD_DIGEST},
      {env->programWithoutAttributes, 0},
      {changedWithoutAttributes, NTE_BAD_SIGNATURE},
      {missingSig, TRUST_E_NOSIGNATURE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Verify(c.file, WTD_UI_NONE, INVALID_HANDLE_VALUE), c.expected) << c.file;
  }
  // A missing file is reported as a Win32 error wrapped in an HRESULT, 2 becoming 0x80070002, and
  // not as a missing signature. The cast brings it to the signed type that Verify returns.
  EXPECT_EQ(Verify(env->pkg + "/does-not-exist.cab", WTD_UI_NONE, INVALID_HANDLE_VALUE),
            static_cast<LONG>(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)));
}

TEST_F(CryptTest, ChainMissingItsIssuerIsAChainingFault) {
  // Signed with only the leaf in the message and its root in no store.
  q9test::Identity leafOnly = env->otherSigner;
  // With the chain file the identity came with, the same signer gives CERT_E_UNTRUSTEDROOT, as
  // untrusted.cab shows. Leaving the issuer out of the message means that no chain can be built at
  // all, which has a code of its own.
  leafOnly.chainFile = leafOnly.certFile;
  std::string out = env->pkg + "/leafonly.cab";
  ASSERT_TRUE(q9test::SignCabinet(env->unsignedCab, out, leafOnly));
  EXPECT_EQ(Verify(out, WTD_UI_NONE, INVALID_HANDLE_VALUE), CERT_E_CHAINING);
}

TEST_F(CryptTest, VerifiesThroughTheCallersOpenFile) {
  // The descriptor is for the signed cabinet while the path passed below names the unsigned one.
  // That path alone gives TRUST_E_NOSIGNATURE, so a 0 can come only from the descriptor. It stays
  // the caller's to close.
  int fd = ::open(env->signedCab.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The descriptor is what counts, whatever the path names now.
  EXPECT_EQ(Verify(env->unsignedCab, WTD_UI_NONE, INVALID_HANDLE_VALUE, fd), 0);
  ::close(fd);
}

TEST_F(CryptTest, InteractiveCheckAsksThePromptOnlyForAGoodSignature) {
  int asked = 0;
  bool answer = true;
  TrustPromptInfo seen;
  // The prompt captures by reference, so a later change of answer takes effect without setting it
  // again.
  SetTrustPrompt([&](HWND, const TrustPromptInfo& info) {
    ++asked;
    seen = info;
    return answer;
  });
  // An arbitrary value: it only has to differ from INVALID_HANDLE_VALUE, so that the check counts
  // as having a user to ask.
  HWND owner = reinterpret_cast<HWND>(0x1234);
  EXPECT_EQ(Verify(env->signedCab, WTD_UI_NOBAD, owner), 0);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(seen.signer, "Q9 Test Signer");
  EXPECT_EQ(seen.issuer, "Q9 Test Root CA");
  answer = false;
  // The signature is as good as before; the refusal alone turns the result into
  // TRUST_E_SUBJECT_NOT_TRUSTED.
  EXPECT_EQ(Verify(env->signedCab, WTD_UI_ALL, owner), TRUST_E_SUBJECT_NOT_TRUSTED);
  EXPECT_EQ(asked, 2);
  // The next three calls leave the count at 2: a bad digest is refused before any question,
  // WTD_UI_NOGOOD suppresses the question for a good file, and INVALID_HANDLE_VALUE leaves nobody
  // to ask.
  EXPECT_EQ(Verify(env->tamperedCab, WTD_UI_NOBAD, owner), TRUST_E_BAD_DIGEST);
  EXPECT_EQ(Verify(env->signedCab, WTD_UI_NOGOOD, owner), 0);
  EXPECT_EQ(Verify(env->signedCab, WTD_UI_ALL, INVALID_HANDLE_VALUE), 0);
  EXPECT_EQ(asked, 2);
  SetTrustPrompt(nullptr);
  // Where a question is due but no prompt is set, the answer counts as no.
  EXPECT_EQ(Verify(env->signedCab, WTD_UI_ALL, owner), TRUST_E_SUBJECT_NOT_TRUSTED);
}

TEST_F(CryptTest, SignedMessageGivesSignerCertificateNamesAndProgramInfo) {
  HCERTSTORE store = nullptr;
  HCRYPTMSG msg = nullptr;
  ASSERT_NO_FATAL_FAILURE(OpenSignedFile(env->signedCab, &store, &msg));
  DWORD size = 0;
  // With a null buffer the call only reports how many bytes the signer information needs.
  ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size));
  std::vector<BYTE> block(size);
  // A separate variable holds the size that is one byte short, so the failing call cannot disturb
  // the true size used again afterwards.
  DWORD small = size - 1;
  EXPECT_FALSE(CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, block.data(), &small));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, block.data(), &size));
  // The structure is read in place, so block has to outlive si and the issuer and serial number
  // taken from it.
  auto* si = reinterpret_cast<CMSG_SIGNER_INFO*>(block.data());

  // Issuer and serial number together identify one certificate, and they are what a signer
  // information names its signer by. The other fields stay zero.
  CERT_INFO find{};
  find.Issuer = si->Issuer;
  find.SerialNumber = si->SerialNumber;
  PCCERT_CONTEXT cert = CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                   CERT_FIND_SUBJECT_CERT, &find, nullptr);
  ASSERT_NE(cert, nullptr);
  char name[128];
  // The count includes the terminator: 14 characters and one more make 15.
  EXPECT_EQ(CertGetNameStringA(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, sizeof name), 15u);
  EXPECT_STREQ(name, "Q9 Test Signer");
  CertGetNameStringA(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, CERT_NAME_ISSUER_FLAG, nullptr, name, sizeof name);
  EXPECT_STREQ(name, "Q9 Test Root CA");
  // Serial numbers come least significant byte first.
  ASSERT_GE(cert->pCertInfo->SerialNumber.cbData, 1u);
  // For a serial number of 0x1234 the first byte is 0x34, so it is compared with the low eight
  // bits of the number.
  EXPECT_EQ(cert->pCertInfo->SerialNumber.pbData[0], std::stoul(env->signer.serialHex, nullptr, 16) & 0xFF);

  // This signed attribute carries the program name and the link that were passed as -n and -i when
  // signed.cab was made.
  const CRYPT_ATTRIBUTE* opus = FindAttribute(si->AuthAttrs, SPC_SP_OPUS_INFO_OBJID);
  ASSERT_NE(opus, nullptr);
  DWORD cb = 0;
  ASSERT_TRUE(CryptDecodeObject(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, SPC_SP_OPUS_INFO_OBJID,
                                opus->rgValue[0].pbData, opus->rgValue[0].cbData, 0, nullptr, &cb));
  std::vector<BYTE> ob(cb);
  ASSERT_TRUE(CryptDecodeObject(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, SPC_SP_OPUS_INFO_OBJID,
                                opus->rgValue[0].pbData, opus->rgValue[0].cbData, 0, ob.data(), &cb));
  auto* info = reinterpret_cast<SPC_SP_OPUS_INFO*>(ob.data());
  ASSERT_NE(info->pwszProgramName, nullptr);
  EXPECT_EQ(std::u16string(info->pwszProgramName), u"Q9 Component");
  ASSERT_NE(info->pMoreInfo, nullptr);
  EXPECT_EQ(info->pMoreInfo->dwLinkChoice, SPC_URL_LINK_CHOICE);
  EXPECT_EQ(std::u16string(info->pMoreInfo->pwszUrl), u"http://127.0.0.1/more");

  CertFreeCertificateContext(cert);
  CertCloseStore(store, 0);
  CryptMsgClose(msg);
}

TEST_F(CryptTest, FileWithoutSignatureIsNoMatch) {
  std::u16string w = W(env->unsignedCab);
  // Both calls are expected to fail, so there is nothing to close at the end. What tells them
  // apart is the last error: a readable file without a signature is no match, a file that is not
  // there is not found.
  HCERTSTORE store = nullptr;
  HCRYPTMSG msg = nullptr;
  EXPECT_FALSE(CryptQueryObject(CERT_QUERY_OBJECT_FILE, w.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                                CERT_QUERY_FORMAT_FLAG_BINARY, 0, nullptr, nullptr, nullptr, &store, &msg, nullptr));
  EXPECT_EQ(GetLastError(), CRYPT_E_NO_MATCH);
  std::u16string missing = W(env->pkg + "/missing.cab");
  EXPECT_FALSE(CryptQueryObject(CERT_QUERY_OBJECT_FILE, missing.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                                CERT_QUERY_FORMAT_FLAG_BINARY, 0, nullptr, nullptr, nullptr, &store, &msg, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(CryptTest, UserStoreHoldsCertificatesWithKeysUsagesAndThumbprints) {
  q9test::Pki pki(env->tmp.path() + "/pki-store");
  q9test::Identity client = pki.Issue(env->root, "Q9 Client", {.eku = {"clientAuth", "serverAuth"}});
  q9test::Identity server = pki.Issue(env->root, "Q9 Server", {.eku = {"serverAuth"}});
  q9test::Identity any = pki.Issue(env->root, "Q9 Any", {});
  // The files placed here are the store's content. Their names start with 1, 2 and 3 because the
  // expected lists below follow that order.
  std::string my = StoreFolder(StoreLocation::CurrentUser, "MY");
  fs::create_directories(my);
  fs::copy_file(client.certFile, my + "/1client.pem");
  // The key belongs to the certificate with the same base name. The server certificate gets none,
  // so it must come back without a private key.
  fs::copy_file(client.keyFile, my + "/1client.key");
  fs::copy_file(server.certFile, my + "/2server.crt");
  std::string p12 = my + "/3any.p12";
  // A PKCS#12 file holds certificate and key together, so this entry has a key without a .key file
  // beside it.
  ASSERT_EQ(q9test::Run("openssl pkcs12 -export -passout pass: -in " + q9test::Quote(any.certFile) + " -inkey " +
                        q9test::Quote(any.keyFile) + " -out " + q9test::Quote(p12)),
            0);

  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
  ASSERT_NE(store, nullptr);
  std::vector<std::string> names;
  std::vector<DWORD> usages;
  std::vector<bool> keys;
  // Each context is handed back to the next call, which releases it, as in the Windows interface;
  // a full pass therefore leaves none to free.
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c; c = CertEnumCertificatesInStore(store, c)) {
    char n[64];
    CertGetNameStringA(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, n, sizeof n);
    names.push_back(n);
    DWORD cb = 0;
    // Asks for the size first. A certificate without the extension still needs room for the
    // structure, whose count is then 0.
    CertGetEnhancedKeyUsage(c, 0, nullptr, &cb);
    std::vector<BYTE> u(cb);
    ASSERT_TRUE(CertGetEnhancedKeyUsage(c, 0, reinterpret_cast<CERT_ENHKEY_USAGE*>(u.data()), &cb));
    usages.push_back(reinterpret_cast<CERT_ENHKEY_USAGE*>(u.data())->cUsageIdentifier);
    keys.push_back(CertContextPrivateKey(c) != nullptr);
    DWORD hb = 0;
    ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_HASH_PROP_ID, nullptr, &hb));
    // The length of a SHA-1 digest.
    EXPECT_EQ(hb, 20u);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Q9 Client", "Q9 Server", "Q9 Any"}));
  // The counts match the issued usages: two for the client, one for the server and none for the
  // last, for which the call still succeeds.
  EXPECT_EQ(usages, (std::vector<DWORD>{2, 1, 0}));
  EXPECT_EQ(keys, (std::vector<bool>{true, false, true}));
  CertCloseStore(store, 0);

  // A store name that climbs out of the user's folder has to be refused as a bad parameter, not
  // open the machine's Root store from the user's location.
  EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"../machine/Root"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(CryptTest, ModulesResolveByNameAndCanBeWithdrawn) {
  // Loaded in upper case and withdrawn below in lower case: the case of a module name makes no
  // difference.
  HMODULE m = LoadLibraryA("CRYPT32.DLL");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GetProcAddress(m, "CertOpenStore"), reinterpret_cast<FARPROC>(&CertOpenStore));
  EXPECT_EQ(GetProcAddress(m, "NoSuchEntry"), nullptr);
  SetProcAvailable("crypt32.dll", "CertOpenStore", false);
  // The handle was obtained before the withdrawal, so the switch also works on modules that are
  // already loaded.
  EXPECT_EQ(GetProcAddress(m, "CertOpenStore"), nullptr);
  SetModuleAvailable("Wintrust.dll", false);
  EXPECT_EQ(LoadLibraryA("Wintrust.dll"), nullptr);
  ResetModules();
  EXPECT_NE(LoadLibraryA("Wintrust.dll"), nullptr);
}

}  // namespace

namespace {

TEST_F(CryptTest, TimeStampJudgesTheSignerAtItsSigningTime) {
  q9test::Pki pki(env->tmp.path() + "/pki-tsa");
  q9test::Identity tsa = pki.Issue(env->root, "Q9 Test Time Stamper", {.notBeforeDays = -90, .eku = {"timeStamping"}});
  // Valid from 60 days ago until yesterday: expired now, valid 30 days ago.
  q9test::Identity old = pki.Issue(env->root, "Q9 Old Signer", {.notBeforeDays = -60, .notAfterDays = -1, .eku = {"codeSigning"}});
  // 30 * 86400 is 2592000 seconds, which puts the stamp in the middle of the old signer's
  // validity.
  std::int64_t monthAgo = static_cast<std::int64_t>(std::time(nullptr)) - 30 * 86400;
  // The server stamps with this fixed time instead of the present one, and has to be running while
  // the cabinet is signed.
  q9test::TsaServer server(tsa, monthAgo);
  std::string stamped = env->pkg + "/stamped.cab";
  ASSERT_TRUE(q9test::SignCabinet(env->unsignedCab, stamped, old, "-t " + server.Url()));
  EXPECT_EQ(server.Requests(), 1);
  // Both signers expired yesterday and have the same validity and usage, so only the stamp can
  // account for the different verdicts.
  EXPECT_EQ(Verify(stamped, WTD_UI_NONE, INVALID_HANDLE_VALUE), 0);
  EXPECT_EQ(Verify(env->expiredCab, WTD_UI_NONE, INVALID_HANDLE_VALUE), CERT_E_EXPIRED);

  // The counter-signature's signer and time, through the message interface.
  HCERTSTORE store = nullptr;
  HCRYPTMSG msg = nullptr;
  ASSERT_NO_FATAL_FAILURE(OpenSignedFile(stamped, &store, &msg));
  DWORD size = 0;
  ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size));
  std::vector<BYTE> block(size);
  ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, block.data(), &size));
  auto* si = reinterpret_cast<CMSG_SIGNER_INFO*>(block.data());
  // A counter-signature is made over the finished signature, so it can only sit among the unsigned
  // attributes.
  ASSERT_EQ(si->UnauthAttrs.cAttr, 1u);
  EXPECT_STREQ(si->UnauthAttrs.rgAttr[0].pszObjId, szOID_RSA_counterSign);
  const CRYPT_ATTR_BLOB& cs = si->UnauthAttrs.rgAttr[0].rgValue[0];
  DWORD cb = 0;
  // A counter-signature has the form of a signer information, so it decodes into the same
  // structure as the signer. The qualifier is needed because OpenSSL has a type of the same name
  // at global scope.
  ASSERT_TRUE(CryptDecodeObject(X509_ASN_ENCODING, q9crypt::PKCS7_SIGNER_INFO, cs.pbData, cs.cbData, 0, nullptr, &cb));
  std::vector<BYTE> tsBlock(cb);
  ASSERT_TRUE(CryptDecodeObject(X509_ASN_ENCODING, q9crypt::PKCS7_SIGNER_INFO, cs.pbData, cs.cbData, 0, tsBlock.data(), &cb));
  auto* ts = reinterpret_cast<CMSG_SIGNER_INFO*>(tsBlock.data());
  const CRYPT_ATTRIBUTE* when = FindAttribute(ts->AuthAttrs, szOID_RSA_signingTime);
  ASSERT_NE(when, nullptr);
  FILETIME ft{};
  DWORD ftSize = sizeof ft;
  ASSERT_TRUE(CryptDecodeObject(X509_ASN_ENCODING, szOID_RSA_signingTime, when->rgValue[0].pbData,
                                when->rgValue[0].cbData, 0, &ft, &ftSize));
  // The match is exact because the server's time is in whole seconds, which the attribute and a
  // FILETIME both hold without loss.
  EXPECT_EQ(UnixFromFileTime(ft), monthAgo);
  CertCloseStore(store, 0);
  CryptMsgClose(msg);
}

}  // namespace

namespace {

// The RFC 3161 token in a signed cabinet's signer information (its DER), and
// the cabinet with another token in its place. Only the unsigned attribute
// changes: the cabinet's own signature stays as it was.
constexpr const char* kRfc3161Oid = "1.3.6.1.4.1.311.3.3.1";

// OpenSSL's first signer information (the layer has a constant of that name,
// so the typed stack macros cannot name it here).
::PKCS7_SIGNER_INFO* FirstSigner(PKCS7* p7) {
  // The untyped call returns null for an index outside the stack, so a message without signers
  // gives null too. The result still belongs to p7 and must not outlive it.
  const auto* sis = reinterpret_cast<const OPENSSL_STACK*>(PKCS7_get_signer_info(p7));
  return sis ? static_cast<::PKCS7_SIGNER_INFO*>(OPENSSL_sk_value(sis, 0)) : nullptr;
}

// Returns the string inside the message and not a copy: writing to it changes what p7 encodes to,
// and it is valid only as long as p7. Without unsigned attributes the count is not positive, so
// the loop is skipped and the result is null.
ASN1_STRING* TokenSlot(PKCS7* p7) {
  ::PKCS7_SIGNER_INFO* si = FirstSigner(p7);
  for (int i = 0; si && i < sk_X509_ATTRIBUTE_num(si->unauth_attr); ++i) {
    X509_ATTRIBUTE* a = sk_X509_ATTRIBUTE_value(si->unauth_attr, i);
    char oid[64];
    // The last argument asks for dotted numbers even where OpenSSL knows a name, so the comparison
    // does not depend on its table of names.
    OBJ_obj2txt(oid, sizeof oid, X509_ATTRIBUTE_get0_object(a), 1);
    ASN1_TYPE* v = X509_ATTRIBUTE_get0_type(a, 0);
    if (std::strcmp(oid, kRfc3161Oid) == 0 && v && v->type == V_ASN1_SEQUENCE) return v->value.sequence;
  }
  return nullptr;
}

// Reads the signature through the cabinet header, which holds its offset in the four bytes at 44
// and its length in the four at 48. An offset outside the file or data that does not parse gives a
// null pointer; otherwise the caller owns the message.
std::unique_ptr<PKCS7, decltype(&PKCS7_free)> CabinetMessage(const std::string& cab) {
  std::string data = q9test::ReadFile(cab);
  std::uint32_t pos = 0;
  if (data.size() >= 48) std::memcpy(&pos, data.data() + 44, 4);  // little-endian, as the machine
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data()) + pos;
  PKCS7* p7 = pos < data.size() ? d2i_PKCS7(nullptr, &p, static_cast<long>(data.size() - pos)) : nullptr;
  return {p7, PKCS7_free};
}

// OpenSSL keeps a value of type SEQUENCE with its tag and length, so the result is a complete
// encoding that can be parsed by itself or put into another cabinet. Empty when there is no token.
std::string StampOf(const std::string& cab) {
  auto p7 = CabinetMessage(cab);
  ASN1_STRING* slot = p7 ? TokenSlot(p7.get()) : nullptr;
  return slot ? std::string(reinterpret_cast<const char*>(slot->data), static_cast<std::size_t>(slot->length))
              : std::string();
}

// Writes a copy of the cabinet with the token replaced, leaving the input file alone. Returns
// false, and writes nothing, when there is no token to replace or the message cannot be encoded.
bool WithStamp(const std::string& cab, const std::string& out, const std::string& token) {
  auto p7 = CabinetMessage(cab);
  ASN1_STRING* slot = p7 ? TokenSlot(p7.get()) : nullptr;
  if (!slot || ASN1_STRING_set(slot, token.data(), static_cast<int>(token.size())) != 1) return false;
  unsigned char* der = nullptr;
  int n = i2d_PKCS7(p7.get(), &der);
  if (n <= 0) return false;
  std::string data = q9test::ReadFile(cab);
  std::uint32_t pos = 0, len = static_cast<std::uint32_t>(n);
  std::memcpy(&pos, data.data() + 44, 4);
  // The message is the last thing in the file, so the old one is cut off at its offset and the new
  // one appended. As the length may differ, the header has to follow: at offset 90000, a message
  // of 4100 bytes makes a file of 94100 bytes with 4100 stored at 48.
  data.resize(pos);
  data.replace(48, 4, reinterpret_cast<const char*>(&len), 4);
  data.append(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  q9test::WriteFile(out, data);
  return true;
}

// The token with one bit of its own signature value turned.
std::string WithBrokenSignature(const std::string& token) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(token.data());
  std::unique_ptr<PKCS7, decltype(&PKCS7_free)> t(d2i_PKCS7(nullptr, &p, static_cast<long>(token.size())), PKCS7_free);
  ::PKCS7_SIGNER_INFO* si = t ? FirstSigner(t.get()) : nullptr;
  if (!si) return {};
  // A bit in the middle, byte 128 of a 256-byte value, leaves the length and the encoding intact.
  // The token still parses and fails only when its signature is checked.
  si->enc_digest->data[si->enc_digest->length / 2] ^= 0x01;
  unsigned char* der = nullptr;
  int n = i2d_PKCS7(t.get(), &der);
  std::string out = n > 0 ? std::string(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n)) : "";
  OPENSSL_free(der);
  return out;
}

TEST_F(CryptTest, Rfc3161StampJudgesTheSignerAtItsTimeWhenItHoldsGood) {
  q9test::Pki pki(env->tmp.path() + "/pki-rfc3161");
  // RFC 3161 signers name time stamping as their one, critical use.
  q9test::CertOptions tsaOpts{.notBeforeDays = -365, .eku = {"critical", "timeStamping"}};
  q9test::Identity tsa = pki.Issue(env->root, "Q9 Test RFC 3161 Stamper", tsaOpts);
  // Has the right usage but comes from the root that is in no store, so its stamps are well formed
  // and not trusted.
  q9test::Identity foreignTsa = pki.Issue(env->otherRoot, "Q9 Foreign Stamper", tsaOpts);
  q9test::Identity distrustedTsa = pki.Issue(env->root, "Q9 Distrusted Stamper", tsaOpts);
  fs::copy_file(distrustedTsa.certFile, env->stores + "/machine/Disallowed/distrusted-tsa.pem");
  // Valid from 60 days ago until yesterday: expired now, valid 30 days ago.
  q9test::Identity old =
      pki.Issue(env->root, "Q9 Old RFC 3161 Signer", {.notBeforeDays = -60, .notAfterDays = -1, .eku = {"codeSigning"}});
  std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  // Signs and stamps at a chosen time, with a new server for each cabinet. That a token is really
  // there is checked here, because a missing one would also end in CERT_E_EXPIRED, the very result
  // that several cases expect.
  auto stamp = [&](const q9test::Identity& signer, const q9test::Identity& by, std::int64_t at, const std::string& name,
                   const std::string& cab) {
    q9test::TsaServer server(by, at);
    std::string out = env->pkg + "/" + name;
    EXPECT_TRUE(q9test::SignCabinet(cab, out, signer, "-ts " + server.Url())) << name;
    EXPECT_EQ(server.Requests(), 1) << name;
    EXPECT_FALSE(StampOf(out).empty()) << name;
    return out;
  };
  std::string good = stamp(old, tsa, now - 30 * 86400, "rfc3161-good.cab", env->unsignedCab);
  // A second package with other content gives a token that is good in itself but was made for
  // another signature. Put into the first cabinet, it must not count.
  std::string otherContent = env->pkg + "/other-content.cab";
  q9test::WriteFile(env->pkg + "/src2/c.txt", "another package\n");
  ASSERT_TRUE(q9test::MakeCabinet(otherContent, env->pkg + "/src2", {"c.txt"}));
  std::string otherGood = stamp(old, tsa, now - 30 * 86400, "rfc3161-other.cab", otherContent);

  std::string resealed = env->pkg + "/rfc3161-resealed.cab";
  std::string moved = env->pkg + "/rfc3161-moved.cab";
  std::string broken = env->pkg + "/rfc3161-broken.cab";
  std::string brokenCurrent = env->pkg + "/rfc3161-broken-current.cab";
  std::string currentStamped = stamp(env->signer, tsa, now, "rfc3161-current.cab", env->unsignedCab);
  // The control for the altered cabinets: the same token goes back in, so if this one verifies,
  // the failures of the others come from their tokens and not from the rewriting.
  ASSERT_TRUE(WithStamp(good, resealed, StampOf(good)));
  ASSERT_TRUE(WithStamp(good, moved, StampOf(otherGood)));
  ASSERT_TRUE(WithStamp(good, broken, WithBrokenSignature(StampOf(good))));
  ASSERT_TRUE(WithStamp(currentStamped, brokenCurrent, WithBrokenSignature(StampOf(currentStamped))));

  struct Case {
    std::string file;
    LONG expected;
  };
  // The old signer was valid from day -60 to day -1. A stamp at day -30 falls inside and gives 0;
  // stamps at day -90 and today fall outside and leave CERT_E_EXPIRED. A stamp that is not
  // accepted means judging the signer at the present time, so a broken one gives CERT_E_EXPIRED
  // for the old signer and 0 for the current one.
  const Case cases[] = {
      {good, 0},
      {otherGood, 0},
      {resealed, 0},  // the rewriting below changes nothing else
      {currentStamped, 0},
      // Before the signer's certificate was issued: disregarded, the signer is judged now.
      {stamp(env->signer, tsa, now - 30 * 86400, "rfc3161-early.cab", env->unsignedCab), 0},
      {stamp(old, tsa, now - 90 * 86400, "rfc3161-before.cab", env->unsignedCab), CERT_E_EXPIRED},
      {stamp(old, tsa, now, "rfc3161-after.cab", env->unsignedCab), CERT_E_EXPIRED},
      {moved, CERT_E_EXPIRED},
      {stamp(old, foreignTsa, now - 30 * 86400, "rfc3161-foreign.cab", env->unsignedCab), CERT_E_EXPIRED},
      {stamp(old, distrustedTsa, now - 30 * 86400, "rfc3161-distrusted.cab", env->unsignedCab), CERT_E_EXPIRED},
      {broken, CERT_E_EXPIRED},
      // A stamp that does not hold good is disregarded, not a fault of its own.
      {brokenCurrent, 0},
      {env->expiredCab, CERT_E_EXPIRED},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Verify(c.file, WTD_UI_NONE, INVALID_HANDLE_VALUE), c.expected) << c.file;
  }
}

}  // namespace
