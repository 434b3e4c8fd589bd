// Stored secrets of one user: round trips, what keeps a blob closed (entropy,
// another user's key, any changed byte), and the key file's own rules.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crypt/dpapi.h"
#include "temp_dir.h"

namespace {

const BYTE kEntropy[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const BYTE kOtherEntropy[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13};

class StoredSecrets : public ::testing::Test {
 protected:
  void SetUp() override { UseHome(home_); }
  static void UseHome(const q9test::TempDir& dir) { ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1); }

  static std::vector<BYTE> Protect(const std::string& text, const BYTE* entropy = kEntropy) {
    std::vector<BYTE> blob;
    EXPECT_TRUE(q9crypt::CryptProtectData(reinterpret_cast<const BYTE*>(text.data()), text.size(), u"data", entropy,
                                          12, q9crypt::CRYPTPROTECT_UI_FORBIDDEN, blob));
    return blob;
  }
  // The text, or "<error N>".
  static std::string Unprotect(const std::vector<BYTE>& blob, const BYTE* entropy = kEntropy) {
    q9crypt::SecretBytes out;
    if (!q9crypt::CryptUnprotectData(blob.data(), blob.size(), entropy, 12, 0, out))
      return "<error " + std::to_string(GetLastError()) + ">";
    return std::string(reinterpret_cast<const char*>(out.data()), out.size());
  }

  q9test::TempDir home_;
};

TEST_F(StoredSecrets, RoundTripKeepsDataAndDescription) {
  for (std::string text : {std::string(), std::string("p"), std::string("pass\0word", 9), std::string(5000, 'x')}) {
    std::vector<BYTE> blob = Protect(text);
    EXPECT_EQ(Unprotect(blob), text);
    // Never the plain bytes inside the blob.
    if (text.size() > 3) {
      EXPECT_EQ(std::search(blob.begin(), blob.end(), text.begin(), text.end()), blob.end());
    }
  }
  std::vector<BYTE> blob = Protect("secret");
  q9crypt::SecretBytes out;
  std::u16string description;
  ASSERT_TRUE(q9crypt::CryptUnprotectData(blob.data(), blob.size(), kEntropy, 12, 0, out, &description));
  EXPECT_EQ(description, u"data");
  // Two blobs of the same text differ (a fresh nonce each time).
  EXPECT_NE(Protect("secret"), Protect("secret"));
}

TEST_F(StoredSecrets, OtherEntropyOtherUserOrChangedByteKeepTheBlobClosed) {
  std::vector<BYTE> blob = Protect("secret");
  EXPECT_EQ(Unprotect(blob, kOtherEntropy), "<error 13>");
  for (std::size_t i = 0; i < blob.size(); ++i) {
    std::vector<BYTE> changed = blob;
    changed[i] ^= 0x01;
    EXPECT_EQ(Unprotect(changed), "<error 13>") << "byte " << i;
  }
  EXPECT_EQ(Unprotect(std::vector<BYTE>(blob.begin(), blob.end() - 1)), "<error 13>");
  EXPECT_EQ(Unprotect({}), "<error 13>");

  q9test::TempDir otherUser;
  UseHome(otherUser);
  EXPECT_EQ(Unprotect(blob), "<error 13>");  // no key at all yet
  Protect("theirs");                         // now a key of their own
  EXPECT_EQ(Unprotect(blob), "<error 13>");
  UseHome(home_);
  EXPECT_EQ(Unprotect(blob), "secret");
}

TEST_F(StoredSecrets, KeyFileIsPrivateAndAnUnsafeOneIsRefused) {
  Protect("secret");
  std::string key = q9crypt::UserKeyFilePath();
  EXPECT_EQ(key, home_.path() + "/q9/userkey");
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home_.path() + "/q9").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::vector<BYTE> blob = Protect("secret");

  // Readable by others: never used, never replaced.
  ASSERT_EQ(::chmod(key.c_str(), 0640), 0);
  EXPECT_EQ(Unprotect(blob), "<error 5>");
  std::vector<BYTE> none;
  EXPECT_FALSE(q9crypt::CryptProtectData(reinterpret_cast<const BYTE*>("x"), 1, u"data", kEntropy, 12, 0, none));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  EXPECT_EQ(Unprotect(blob), "secret");

  // A link in the key file's place is refused, even to a good key.
  std::filesystem::rename(key, key + ".real");
  std::filesystem::create_symlink(key + ".real", key);
  EXPECT_EQ(Unprotect(blob), "<error 5>");
  std::filesystem::remove(key);
  std::filesystem::rename(key + ".real", key);

  // A damaged key file (wrong size) opens nothing and is not replaced.
  std::ofstream(key, std::ios::app) << "x";
  EXPECT_EQ(Unprotect(blob), "<error 13>");
  EXPECT_EQ(std::filesystem::file_size(key), 37u);
}

TEST_F(StoredSecrets, ProcessesStartingAtOnceAgreeOnOneKey) {
  // Each child protects its number with a key file that does not exist yet;
  // every blob must open with the one key left behind.
  constexpr int kChildren = 8;
  std::vector<std::string> files;
  std::vector<pid_t> pids;
  for (int i = 0; i < kChildren; ++i) {
    files.push_back(home_ / ("blob" + std::to_string(i)));
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string text = "child " + std::to_string(i);
      std::vector<BYTE> blob;
      bool ok = q9crypt::CryptProtectData(reinterpret_cast<const BYTE*>(text.data()), text.size(), u"data", kEntropy,
                                          12, 0, blob);
      std::ofstream(files.back(), std::ios::binary).write(reinterpret_cast<const char*>(blob.data()),
                                                           static_cast<std::streamsize>(blob.size()));
      ::_exit(ok ? 0 : 1);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int i = 0; i < kChildren; ++i) {
    std::ifstream in(files[static_cast<std::size_t>(i)], std::ios::binary);
    std::vector<BYTE> blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(Unprotect(blob), "child " + std::to_string(i));
  }
  // No temporary key file is left behind.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(home_.path() + "/q9")) entries += !e.path().empty();
  EXPECT_EQ(entries, 1);
}

}  // namespace
