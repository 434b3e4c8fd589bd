// Protected values and signed profile documents: the values' round trip and
// text forms, the signature file's format and checks, saves that report
// their failures, and a signed save that no crash leaves mismatched.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "UXMLFileData.h"
#include "capture_log.h"
#include "m_digest.h"
#include "registry/registry.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string Str(const CString& s) { return std::string(s.GetString()); }

class ProfileDocuments : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", (dir_ / "cfg").c_str(), 1);
    ::setenv("Q9_REGISTRY_ROOT", (dir_ / "reg").c_str(), 1);
    fs::create_directories(dir_ / "reg");
  }

  std::string Path(const std::string& name) const { return dir_ / name; }
  void Write(const std::string& name, const std::string& bytes) const {
    std::ofstream(Path(name), std::ios::binary) << bytes;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The folder's entries other than the ones named.
  std::vector<std::string> Others(std::initializer_list<std::string> known) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      std::string name = e.path().filename().string();
      bool listed = name == "cfg" || name == "reg";
      for (const auto& k : known) listed = listed || k == name;
      if (!listed) out.push_back(name);
    }
    return out;
  }
  static void SetMachineBinary(const char* name, const std::vector<BYTE>& bytes) {
    HKEY k;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess", 0, nullptr, 0, KEY_WRITE,
                              nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(k, name, 0, REG_BINARY, bytes.data(), static_cast<DWORD>(bytes.size()));
    RegCloseKey(k);
  }

  q9test::TempDir dir_;
};

const char* kDoc = "<PROFILE><SESSION><SAVEONEXIT>YES</SAVEONEXIT></SESSION></PROFILE>";

TEST(ProtectedText, UnicodeTestTable) {
  const struct {
    std::vector<BYTE> bytes;
    bool unicode;
  } cases[] = {
      {{'a', 0, 'b', 0, 0, 0}, true},                 // "ab" and its terminator
      {{0, 0}, true},                                 // the empty text
      {{0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}, true},  // euro sign, then a pair of surrogates
      {{'a', 'b', 'c', 0}, false},                    // ANSI with its terminator
      {{'a', 'b', 'c', 'd'}, false},                  // ANSI without
      {{'a', 0, 'b'}, false},                         // odd length
      {{'a', 0, 0, 0, 'b', 0, 0, 0}, false},          // a zero character inside
      {{0x3D, 0xD8, 0, 0}, false},                    // a lone high surrogate
      {{0x00, 0xDE, 0, 0}, false},                    // a lone low surrogate
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsProtectedTextUnicode(c.bytes.data(), c.bytes.size()), c.unicode);
}

TEST_F(ProfileDocuments, ProtectedValuesRoundTripAndReadAnsiBytesToo) {
  UXMLFileData doc;
  ASSERT_TRUE(doc.LoadBuffer(kDoc, std::strlen(kDoc)));
  const std::u16string wide = u"p\u00e4ss w\u20acrd";
  std::vector<BYTE> bytes;
  for (char16_t c : wide + u'\0') bytes.push_back(static_cast<BYTE>(c & 0xFF)), bytes.push_back(static_cast<BYTE>(c >> 8));
  ASSERT_TRUE(doc.SetProtectedString("PROFILE\\SERVERS\\SITEM[0]\\PASSWORD", 0, bytes.data(), bytes.size()));
  CString stored;
  ASSERT_TRUE(doc.GetValue("PROFILE\\SERVERS\\SITEM[0]\\PASSWORD", stored));
  CByteArray blob;
  EXPECT_GT(Base64Decode(stored, blob), 16);  // standard Base64 of the blob
  CString text;
  ASSERT_TRUE(doc.GetProtectedString("PROFILE\\SERVERS\\SITEM[0]\\PASSWORD", text));
  EXPECT_EQ(Str(text), "p\xc3\xa4ss w\xe2\x82\xacrd");
  // Bytes written as ANSI text are read as such.
  const char ansi[] = "plain";
  ASSERT_TRUE(doc.SetProtectedString("PROFILE\\X", 0, ansi, 5));
  ASSERT_TRUE(doc.GetProtectedString("PROFILE\\X", text));
  EXPECT_EQ(Str(text), "plain");

  // Another entropy or another user: no value, a warning.
  CaptureLog log;
  SetMachineBinary("ProfileValueEntropy", std::vector<BYTE>(12, 7));
  EXPECT_FALSE(doc.GetProtectedString("PROFILE\\X", text));
  EXPECT_NE(log.lines.back().find("Error decrypting data (CryptUnprotectData error: 13"), std::string::npos)
      << log.lines.back();
  SetMachineBinary("ProfileValueEntropy", std::vector<BYTE>(11, 7));  // not 12 bytes: the built-in value holds
  EXPECT_TRUE(doc.GetProtectedString("PROFILE\\X", text));
  ::setenv("XDG_CONFIG_HOME", (dir_ / "other-user").c_str(), 1);
  EXPECT_FALSE(doc.GetProtectedString("PROFILE\\X", text));
  // Disabled protection, empty or non-Base64 text: false without a call.
  EXPECT_FALSE(doc.GetProtectedString("PROFILE\\MISSING", text));
  doc.m_bProtectionEnabled = false;
  EXPECT_FALSE(doc.SetProtectedString("PROFILE\\Y", 0, ansi, 5));
}

TEST_F(ProfileDocuments, SignedSaveWritesTheDigestOfTheStoredBytes) {
  UXMLSignedFileData doc;
  ASSERT_TRUE(doc.LoadBuffer(kDoc, std::strlen(kDoc)));
  doc.m_bSigned = true;
  ASSERT_TRUE(doc.SaveUXML(Path("client.q9c").c_str()));
  EXPECT_EQ(Others({"client.q9c", "client.q9c.sig"}), std::vector<std::string>{});
  struct stat st {};
  ASSERT_EQ(::stat(Path("client.q9c.sig").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // UTF-16LE Base64 without byte-order mark or terminator, opening to the MD5 of the file.
  std::string sig = Read("client.q9c.sig");
  ASSERT_EQ(sig.size() % 2, 0u);
  std::string narrow;
  for (std::size_t i = 0; i < sig.size(); i += 2) {
    ASSERT_EQ(sig[i + 1], 0);
    narrow += sig[i];
  }
  EXPECT_NE(narrow.back(), 0);
  q9crypt::SecretBytes digest;
  ASSERT_TRUE(doc.ReadProtectedData(narrow.c_str(), GetProfileSignatureEntropy(), digest));
  std::string file = Read("client.q9c");
  unsigned char md5[16];
  CMD5().Digest(md5, file.data(), static_cast<int>(file.size()));
  ASSERT_EQ(digest.size(), 16u);
  EXPECT_EQ(std::memcmp(digest.data(), md5, 16), 0);
  // Not with the value entropy.
  CaptureLog log;
  EXPECT_FALSE(doc.ReadProtectedData(narrow.c_str(), GetProfileValueEntropy(), digest));

  UXMLSignedFileData again;
  ASSERT_TRUE(again.LoadUXMLEx(Path("client.q9c").c_str(), true));
  EXPECT_EQ(again.m_iLoadState, UXMLSignedFileData::kLoaded);
  CString v;
  EXPECT_TRUE(again.GetValue("PROFILE\\SESSION\\SAVEONEXIT", v));
  EXPECT_EQ(Str(v), "YES");

  // Unsigned saves write no signature file.
  UXMLSignedFileData plain;
  ASSERT_TRUE(plain.LoadBuffer(kDoc, std::strlen(kDoc)));
  ASSERT_TRUE(plain.SaveUXML(Path("plain.q9c").c_str()));
  EXPECT_FALSE(fs::exists(Path("plain.q9c.sig")));
}

TEST_F(ProfileDocuments, ASignedLoadRefusesEveryMismatchAndKeepsTheDocument) {
  UXMLSignedFileData writer;
  ASSERT_TRUE(writer.LoadBuffer(kDoc, std::strlen(kDoc)));
  writer.m_bSigned = true;
  ASSERT_TRUE(writer.SaveUXML(Path("client.q9c").c_str()));
  const std::string good = Read("client.q9c"), goodSig = Read("client.q9c.sig");

  struct Case {
    const char* what;
    std::string profile, signature;
    bool removeSignature;
  };
  std::string changed = good;
  changed[changed.find("\n  <") + 1] = '\t';  // white space only: still well-formed
  std::string otherSig = goodSig;
  otherSig[4] = otherSig[4] == 'A' ? 'B' : 'A';
  std::vector<Case> cases = {
      {"one byte of the profile changed", changed, goodSig, false},
      {"a white space appended", good + " ", goodSig, false},
      {"no signature file", good, "", true},
      {"an empty signature file", good, "", false},
      {"a damaged signature", good, otherSig, false},
      {"the signature file in ANSI", good, std::string(), false},
  };
  for (std::size_t i = 0; i < goodSig.size(); i += 2) cases.back().signature += goodSig[i];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write("client.q9c", c.profile);
    if (c.removeSignature) fs::remove(Path("client.q9c.sig"));
    else Write("client.q9c.sig", c.signature);
    CaptureLog log;
    UXMLSignedFileData doc;
    const char* before = "<PROFILE><KEPT>1</KEPT></PROFILE>";
    ASSERT_TRUE(doc.LoadBuffer(before, std::strlen(before)));
    EXPECT_FALSE(doc.LoadUXMLEx(Path("client.q9c").c_str(), true));
    EXPECT_EQ(doc.m_iLoadState, UXMLSignedFileData::kSignatureInvalid);
    EXPECT_NE(log.lines.back().find("Failed to check signature of file " + Path("client.q9c")), std::string::npos);
    CString v;
    EXPECT_TRUE(doc.GetValue("PROFILE\\KEPT", v));
    // Unsigned, the same file loads whatever its signature.
    EXPECT_TRUE(doc.LoadUXMLEx(Path("client.q9c").c_str(), false));
    EXPECT_EQ(doc.m_iLoadState, UXMLSignedFileData::kLoaded);
  }
  // Another user's key never validates this user's profile.
  Write("client.q9c", good);
  Write("client.q9c.sig", goodSig);
  ::setenv("XDG_CONFIG_HOME", (dir_ / "other-user").c_str(), 1);
  CaptureLog log;
  UXMLSignedFileData doc;
  EXPECT_FALSE(doc.LoadUXMLEx(Path("client.q9c").c_str(), true));
  EXPECT_FALSE(doc.CheckSignature(Path("client.q9c").c_str()));
}

TEST_F(ProfileDocuments, FailuresToReadOrReplaceAreReported) {
  CaptureLog log;
  MemoryMappedFile file;
  EXPECT_EQ(file.Load(Path("missing").c_str()), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_NE(log.lines.back().find("Create() failed: -2147024894 error"), std::string::npos) << log.lines.back();
  Write("empty", "");
  EXPECT_LT(file.Load(Path("empty").c_str()), 0);
  EXPECT_NE(log.lines.back().find("MapFile() failed: "), std::string::npos);
  EXPECT_LT(file.Load(dir_.path().c_str()), 0);  // a folder is no file

  UXMLSignedFileData doc;
  doc.m_bSigned = true;
  EXPECT_FALSE(doc.SaveUXML(Path("client.q9c").c_str()));  // nothing loaded
  ASSERT_TRUE(doc.LoadBuffer(kDoc, std::strlen(kDoc)));
  EXPECT_FALSE(doc.SaveUXML(Path("no-folder/client.q9c").c_str()));
  // The target cannot be replaced (a folder stands in its place): failure, and
  // what the save wrote is the pending document the next signed load completes from.
  fs::create_directories(Path("busy.q9c/inside"));
  EXPECT_FALSE(doc.SaveUXML(Path("busy.q9c").c_str()));
  EXPECT_NE(log.lines.back().find("Cannot replace " + Path("busy.q9c")), std::string::npos) << log.lines.back();
  doc.m_bSigned = false;
  EXPECT_FALSE(doc.SaveUXML(Path("busy.q9c").c_str()));

  UXMLFileData empty;
  EXPECT_FALSE(doc.CopyFrom(empty));
}

TEST_F(ProfileDocuments, AnInterruptedSignedSaveIsCompletedNotReset) {
  UXMLSignedFileData doc;
  ASSERT_TRUE(doc.LoadBuffer(kDoc, std::strlen(kDoc)));
  doc.m_bSigned = true;
  ASSERT_TRUE(doc.SaveUXML(Path("client.q9c").c_str()));
  const std::string oldProfile = Read("client.q9c");

  // A save that got as far as the signature's rename: the new signature
  // stands beside the old profile, the new profile waits as its pending file.
  doc.SetValue("PROFILE\\SESSION\\SAVEONEXIT", "NO");
  ASSERT_TRUE(doc.SaveUXML(Path("new.q9c").c_str()));
  fs::rename(Path("new.q9c"), Path("client.q9c.pending.Ab12Cd"));
  fs::rename(Path("new.q9c.sig"), Path("client.q9c.sig"));
  Write("client.q9c.pending.zzzzzz", "<PROFILE><OLDER/></PROFILE>");  // an older left-over
  Write("client.q9c.sig.pending.yyyyyy", "x");
  {
    CaptureLog log;
    UXMLSignedFileData loaded;
    ASSERT_TRUE(loaded.LoadUXMLEx(Path("client.q9c").c_str(), true));
    CString v;
    EXPECT_TRUE(loaded.GetValue("PROFILE\\SESSION\\SAVEONEXIT", v));
    EXPECT_EQ(Str(v), "NO");
    EXPECT_NE(log.lines.back().find("Completed the interrupted save of"), std::string::npos);
    EXPECT_FALSE(fs::exists(Path("client.q9c.pending.Ab12Cd")));
    // The next save clears what earlier crashes left.
    loaded.m_bSigned = true;
    ASSERT_TRUE(loaded.SaveUXML(Path("client.q9c").c_str()));
    EXPECT_EQ(Others({"client.q9c", "client.q9c.sig"}), std::vector<std::string>{});
  }
  // A pending file that does not match the signature is never taken: the
  // tampered profile stays refused.
  Write("client.q9c", oldProfile + " ");
  Write("client.q9c.pending.Qq11Qq", oldProfile);
  CaptureLog log;
  UXMLSignedFileData tampered;
  EXPECT_FALSE(tampered.LoadUXMLEx(Path("client.q9c").c_str(), true));
  EXPECT_TRUE(fs::exists(Path("client.q9c.pending.Qq11Qq")));
}

// A saver killed at any moment leaves a profile that loads signed, holding
// either the value before or the value after.
TEST_F(ProfileDocuments, KillingASaverNeverLeavesTheProfileMismatched) {
  UXMLSignedFileData doc;
  ASSERT_TRUE(doc.LoadBuffer(kDoc, std::strlen(kDoc)));
  doc.m_bSigned = true;
  ASSERT_TRUE(doc.SaveUXML(Path("client.q9c").c_str()));
  std::mt19937 random(42);
  int last = 0;
  for (int round = 0; round < 25; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int n = last + 1;; ++n) {
        doc.SetIntValue("PROFILE\\COUNT", n);
        if (!doc.SaveUXML(Path("client.q9c").c_str())) ::_exit(3);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 20000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver failed";
    CaptureLog log;
    UXMLSignedFileData loaded;
    ASSERT_TRUE(loaded.LoadUXMLEx(Path("client.q9c").c_str(), true)) << "round " << round;
    int count = 0;
    loaded.GetIntValue("PROFILE\\COUNT", count);
    EXPECT_GE(count, last);
    last = count;
  }
  EXPECT_GT(last, 0);
}

TEST_F(ProfileDocuments, CopyFromTakesTheOtherDocument) {
  UXMLFileData setup;
  ASSERT_TRUE(setup.LoadBuffer(kDoc, std::strlen(kDoc)));
  UXMLSignedFileData doc;
  doc.m_iLoadState = UXMLSignedFileData::kSignatureInvalid;
  ASSERT_TRUE(doc.CopyFrom(setup));
  EXPECT_EQ(doc.m_iLoadState, UXMLSignedFileData::kLoaded);
  CString v;
  EXPECT_TRUE(doc.GetValue("PROFILE\\SESSION\\SAVEONEXIT", v));
  doc.SetValue("PROFILE\\SESSION\\SAVEONEXIT", "NO");
  EXPECT_TRUE(setup.GetValue("PROFILE\\SESSION\\SAVEONEXIT", v));
  EXPECT_EQ(Str(v), "YES");  // a copy, not a share
  EXPECT_EQ(Others({}), std::vector<std::string>{});  // no temporary file
}

}  // namespace
