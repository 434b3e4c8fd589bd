/*
 * Checks how CCertInfo reads the signature of a cabinet and judges it. ProcessFile comes first;
 * the getters and the validity and trust checks then work from what it stored, which includes the
 * file name even when the file has no signature. Sample cabinets and certificate stores come from
 * an environment shared by the tests, and some tests change what is shared: the availability of
 * crypt32, the user's MY store and the maker settings file.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "certinfo.h"
#include "crypt/modules.h"
#include "installer_fixture.h"
#include "test_tsa.h"

namespace {

using q9test::InstallerEnv;

class CertInfoTest : public ::testing::Test {
 protected:
  void SetUp() override { env = &InstallerEnv::Get(); }
  // A test may hide the library or one of its functions; restoring here also covers a test that
  // ends early on a failed assertion.
  void TearDown() override { q9crypt::ResetModules(); }
  InstallerEnv* env = nullptr;
};

TEST_F(CertInfoTest, ProcessFileReadsSignerIssuerSerialAndProgram) {
  CCertInfo info;
  ASSERT_TRUE(info.ProcessFile(env->publisherCab.c_str()));
  EXPECT_EQ(info.GetSignerName(), "Halbrook");
  EXPECT_EQ(info.GetIssuerName(), "Q9 Test Root CA");
  EXPECT_EQ(info.FileName(), env->publisherCab.c_str());
  ASSERT_GE(info.SignerInfo().cbSerialNumber, 1u);
  // The serial is stored lowest byte first, so element 0 is the last byte of the printed number.
  EXPECT_EQ(info.SignerInfo().pbSerialNumber[0], std::stoul(env->publisher.serialHex, nullptr, 16) & 0xFF);
  ASSERT_NE(info.ProgramInfo().pwszProgramName, nullptr);
  EXPECT_EQ(std::u16string(info.ProgramInfo().pwszProgramName), u"Q9 Component");
  EXPECT_EQ(info.ProgramInfo().pwszMoreInfoLink, nullptr);
  // No time stamp: the record stays empty and the time all zero.
  EXPECT_EQ(info.TimeStampInfo().szSubjectName, nullptr);
  EXPECT_EQ(info.TimeStamp().wYear, 0);
  EXPECT_GT(info.SignerInfo().sIssuer.cbData, 0u);
}

TEST_F(CertInfoTest, FailuresLeaveTheObjectAsThePartSays) {
  CCertInfo info;
  // A good read comes first so that the failures below have old values to clear.
  ASSERT_TRUE(info.ProcessFile(env->publisherCab.c_str()));
  EXPECT_FALSE(info.ProcessFile(nullptr));
  EXPECT_EQ(info.FileName(), "");
  EXPECT_EQ(info.GetSignerName(), "");
  EXPECT_EQ(info.SignerInfo().pCertContext, nullptr);
  // Unsigned: the name is stored before the query, so the checks still see it.
  EXPECT_FALSE(info.ProcessFile(env->unsignedCab.c_str()));
  EXPECT_EQ(info.FileName(), env->unsignedCab.c_str());
  EXPECT_FALSE(info.IsSignatureValid());
  EXPECT_FALSE(info.IsSignerTrusted());
  std::string longPath(1100, 'x');
  EXPECT_FALSE(info.ProcessFile(longPath.c_str()));
}

TEST_F(CertInfoTest, SignatureValidityAcceptsExpiredAndUntrustedRoots) {
  struct Case {
    std::string file;
    BOOL valid;
  };
  const Case cases[] = {{env->publisherCab, TRUE},   {env->expiredCab, TRUE}, {env->untrustedCab, TRUE},
                        {env->tamperedCab, FALSE},   {env->unsignedCab, FALSE}};
  for (const auto& c : cases) {
    CCertInfo info;
    // The result is not checked because it is false for the unsigned cabinet; the validity check
    // has to answer in that case as well.
    info.ProcessFile(c.file.c_str());
    EXPECT_EQ(info.IsSignatureValid(), c.valid) << c.file;
  }
}

TEST_F(CertInfoTest, SignerTrustByMakerKeyOrTrustedPublisherStore) {
  struct Case {
    std::string file;
    BOOL trusted;
  };
  // Trust is separate from validity: publisherCab has a valid signature and is still not trusted.
  const Case cases[] = {
      {env->makerCab, TRUE},        // names and key of the maker
      {env->makerNoKeyCab, FALSE},  // maker's names, key not in the table
      {env->thirdPartyCab, TRUE},   // its exact certificate is in Q9QuenmarRoot
      {env->twinCab, FALSE},        // same names as that one, another certificate
      {env->publisherCab, FALSE},
  };
  for (const auto& c : cases) {
    CCertInfo info;
    ASSERT_TRUE(info.ProcessFile(c.file.c_str())) << c.file;
    EXPECT_EQ(info.IsSignerTrusted(), c.trusted) << c.file;
  }
}

TEST_F(CertInfoTest, HexTexts) {
  const BYTE bytes[] = {0x0F, 0xA0};
  CString text;
  EXPECT_TRUE(CCertInfo::BinToHex(2, bytes, text));
  EXPECT_EQ(text, "0FA0");
  // The 3 unused bits do not shorten the text; both bytes are written in full.
  q9crypt::CRYPT_BIT_BLOB blob{2, const_cast<BYTE*>(bytes), 3};
  CString bits = "unchanged";
  EXPECT_TRUE(CCertInfo::BitBLOBToHexStr(blob, bits));
  EXPECT_EQ(bits, "0FA0");
}

TEST_F(CertInfoTest, ClientCertificatesAndThumbprints) {
  q9test::Pki pki(env->tmp.path() + "/client-pki");
  std::string my = env->stores + "/user/MY";
  // The store is emptied first, and the files are numbered from 0, because the loop below matches
  // the certificates to cases by position.
  std::filesystem::remove_all(my);
  struct Case {
    q9test::Identity id;
    BOOL client;
  };
  // A certificate that names no usage counts as good for clients; one with a usage list must have
  // clientAuth in it.
  std::vector<Case> cases = {{pki.Issue(env->root, "No Usage", {}), TRUE},
                             {pki.Issue(env->root, "Server Only", {.eku = {"serverAuth"}}), FALSE},
                             {pki.Issue(env->root, "Server And Client", {.eku = {"serverAuth", "clientAuth"}}), TRUE}};
  for (std::size_t i = 0; i < cases.size(); ++i)
    q9test::WriteFile(my + "/" + std::to_string(i) + ".pem", q9test::ReadFile(cases[i].id.certFile));
  CCertInfo info;
  q9crypt::HCERTSTORE store = info.CertOpenStore();
  ASSERT_NE(store, nullptr);
  std::size_t i = 0;
  for (auto c = info.CertEnumCertificatesInStore(store, nullptr); c; c = info.CertEnumCertificatesInStore(store, c), ++i) {
    ASSERT_LT(i, cases.size());
    EXPECT_EQ(info.IsClientCertificate(c), cases[i].client) << i;
    CString hash = info.GetClientCertHash(c);
    EXPECT_EQ(hash.GetLength(), 40);
    EXPECT_EQ(std::string(hash.GetString()).find_first_not_of("0123456789ABCDEF"), std::string::npos);
    std::string fp;
    // openssl prints the fingerprint as a label, an equals sign and byte pairs split by colons.
    // The label, the colons and the line end are removed to leave the 40 digits of a 20-byte SHA-1
    // value.
    q9test::Run("openssl x509 -noout -fingerprint -sha1 -in " + q9test::Quote(cases[i].id.certFile), &fp);
    fp.erase(0, fp.find('=') + 1);
    fp.erase(std::remove(fp.begin(), fp.end(), ':'), fp.end());
    fp.erase(std::remove(fp.begin(), fp.end(), '\n'), fp.end());
    EXPECT_EQ(hash, fp.c_str());
  }
  // Catches an enumeration that ends too soon, which the checks inside the loop cannot see.
  EXPECT_EQ(i, cases.size());
  EXPECT_TRUE(info.CertCloseStore(store));
}

TEST_F(CertInfoTest, MissingLibraryOrEntriesFailEachOperation) {
  q9crypt::SetModuleAvailable("crypt32.dll", false);
  CCertInfo info;
  EXPECT_EQ(info.CertOpenStore(), nullptr);
  EXPECT_FALSE(info.ProcessFile(env->publisherCab.c_str()));
  q9crypt::ResetModules();
  q9crypt::SetProcAvailable("crypt32.dll", "CryptQueryObject", false);
  CCertInfo partial;
  EXPECT_FALSE(partial.ProcessFile(env->publisherCab.c_str()));
  // Without the query function ProcessFile fails before it stores the name, unlike with an
  // unsigned file.
  EXPECT_EQ(partial.FileName(), "");
}

}  // namespace

namespace {

TEST_F(CertInfoTest, TimeStampNamesAndLocalSigningTime) {
  q9test::Pki pki(env->tmp.path() + "/pki-tsa");
  // The stamp lies 10 days back, so the stamping certificate has to be valid from an earlier day;
  // 90 days back covers it.
  q9test::Identity tsa = pki.Issue(env->root, "Q9 Test Time Stamper", {.notBeforeDays = -90, .eku = {"timeStamping"}});
  std::int64_t when = static_cast<std::int64_t>(std::time(nullptr)) - 10 * 86400;
  q9test::TsaServer server(tsa, when);
  std::string stamped = env->pkg + "/stamped-publisher.cab";
  ASSERT_TRUE(q9test::SignCabinet(env->unsignedCab, stamped, env->publisher, "-t " + server.Url()));
  CCertInfo info;
  ASSERT_TRUE(info.ProcessFile(stamped.c_str()));
  EXPECT_STREQ(info.TimeStampInfo().szSubjectName, "Q9 Test Time Stamper");
  EXPECT_STREQ(info.TimeStampInfo().szIssuerName, "Q9 Test Root CA");
  EXPECT_EQ(info.TimeStampInfo().pCertContext, nullptr);
  time_t t = static_cast<time_t>(when);
  struct tm local {};
  // TimeStamp holds local time, so the expected parts come from localtime_r, whose year counts
  // from 1900 and whose month counts from 0.
  localtime_r(&t, &local);
  const auto& st = info.TimeStamp();
  EXPECT_EQ(st.wYear, local.tm_year + 1900);
  EXPECT_EQ(st.wMonth, local.tm_mon + 1);
  EXPECT_EQ(st.wDay, local.tm_mday);
  EXPECT_EQ(st.wHour, local.tm_hour);
  EXPECT_EQ(st.wMinute, local.tm_min);
  EXPECT_TRUE(info.IsSignatureValid());
}

}  // namespace

namespace {

TEST_F(CertInfoTest, MakerTableSettingsKeepSerialsAsCertificatesEncodeThem) {
  std::string file = MakerSignerTables::SettingFile();
  std::string saved = q9test::ReadFile(file);
  q9test::WriteFile(file, "# comment\nsigner = A, Inc. | Some CA\nkey = 8A1234 abcd\nkey = 0102 ef\nbogus line\n");
  MakerSignerTables t = MakerSignerTables::Load();
  // The shared file is restored before the first assertion, since a failed ASSERT would leave the
  // test at once.
  q9test::WriteFile(file, saved);
  ASSERT_EQ(t.names.size(), 1u);
  EXPECT_EQ(t.names[0].subject, "A, Inc.");
  EXPECT_EQ(t.names[0].issuer, "Some CA");
  ASSERT_EQ(t.keys.size(), 2u);
  // The serial is reversed to lowest byte first: 8A1234 becomes 34 12 8A. The top bit of 8A is
  // set, so a zero byte is added to keep the number positive, as in a certificate; 0102 needs
  // none.
  EXPECT_EQ(t.keys[0].serial, (std::vector<BYTE>{0x34, 0x12, 0x8A, 0x00}));
  EXPECT_EQ(t.keys[1].serial, (std::vector<BYTE>{0x02, 0x01}));
  EXPECT_EQ(t.keys[0].publicKeyHex, "abcd");
}

}  // namespace
