// The software-token client against the stand-in library (tests/standins/softtoken).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "RSASoftToken.h"
#include "m_registry.h"
#include "registry/registry.h"
#include "registry_sandbox.h"
#include "probe_run.h"
#include "temp_dir.h"

namespace {

using namespace RSASoftToken;

// The stand-in is found through the machine setting that names its folder.
class SoftTokenTest : public ::testing::Test {
 protected:
  // Runs before each test. The folder setting is written first so that the client can load the
  // library by itself, and the handle opened here is for the same file. The loader keeps one image
  // per file, so the counters read through this handle are the ones the client's calls move.
  void SetUp() override {
    SetFolder(std::filesystem::path(Q9_STANDIN_LIBRARY).parent_path().string());
    module_ = ::dlopen(Q9_STANDIN_LIBRARY, RTLD_NOW);
    ASSERT_NE(module_, nullptr);
    counts_ = reinterpret_cast<void (*)(int*, int*)>(::dlsym(module_, "StandinCounts"));
    lastSerial_ = reinterpret_cast<const char* (*)()>(::dlsym(module_, "StandinLastSerial"));
    // The counters live in the library and add up over requests, so they start again here and each
    // test can compare absolute totals.
    reinterpret_cast<void (*)()>(::dlsym(module_, "StandinReset"))();
    // Environment variables belong to the process, and the tests that set them do not unset them.
    // Without this, one test's token list or forced failure would reach the next.
    for (const char* v : {"STANDIN_TOKENS", "STANDIN_DEFAULT_INDEX", "STANDIN_FAIL"}) unsetenv(v);
  }
  // The handle is null when the load in SetUp failed, or when a test has already closed the
  // library itself.
  void TearDown() override {
    if (module_) ::dlclose(module_);
  }

  // Creating a key that exists just opens it, so a later call in the same test replaces the
  // folder. The stored size counts the terminating null. The return type has to stay void because
  // ASSERT_EQ returns without a value.
  void SetFolder(const std::string& folder) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kRemoteAccessKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, kTokenFolderValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                   static_cast<DWORD>(folder.size() + 1));
    RegCloseKey(key);
  }
  // Gives opens first, then closes, both as totals since the reset in SetUp.
  std::pair<int, int> Counts() {
    int o = 0, c = 0;
    counts_(&o, &c);
    return {o, c};
  }
  // The text of the exception a passcode request throws, "" when none.
  std::string Error(const std::string& state, const std::string& pin) {
    std::string code = "unchanged";
    try {
      GetPasscode(state, pin, "", code);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  // Constructed with the fixture, so it exists before SetUp writes the folder setting and outlives
  // TearDown.
  RegistrySandbox registry;
  void* module_ = nullptr;
  // This pointer and the next lead into the library's image, so neither may be called once module_
  // is closed and nothing else keeps the library loaded.
  void (*counts_)(int*, int*) = nullptr;
  const char* (*lastSerial_)() = nullptr;
};

TEST_F(SoftTokenTest, StateTable) {
  struct Case {
    const char* state;
    const char* code;  // null: the library is not touched and the output stays
  } cases[] = {
      {"SECURID_AUTH_STATE_START", "11111111"},
      {"SECURID_AUTH_STATE_ACCESS_DENIED", "11111111"},
      {"SECURID_AUTH_STATE_POST_NEW_PIN_AUTH", "11111111"},
      {"SECURID_AUTH_STATE_UNKNOWN", "11111111"},
      {"SECURID_AUTH_STATE_CHALLENGE_NEXT_CODE", "33333333"},
      {"SECURID_AUTH_STATE_ACCESS_ACCEPTED", nullptr},
      {"SECURID_AUTH_STATE_CHALLENGE_NEW_PIN_SYS", nullptr},
      {"SECURID_AUTH_STATE_CHALLENGE_NEW_PIN_SELECTABLE", nullptr},
      {"SECURID_AUTH_STATE_CHALLENGE_NEW_PIN_USER", nullptr},
      {"SECURID_AUTH_STATE_CHALLENGE_NEW_PIN_ALPHA_SAME", nullptr},
      {"SECURID_AUTH_STATE_CHALLENGE_NEW_PIN_ALPHA", nullptr},
      {"SECURID_AUTH_STATE_CHALLENGE_NEW_PIN_DIGITS_SAME", nullptr},
      {"SECURID_AUTH_STATE_CHALLENGE_NEW_PIN_DIGITS", nullptr},
  };
  // Running total that grows only for rows with a code. After the five such rows it is 5, and the
  // later rows must leave both counters there.
  int opened = 0;
  for (const auto& c : cases) {
    std::string code = "unchanged";
    GetPasscode(c.state, "1234", "", code);
    EXPECT_EQ(code, c.code ? c.code : "unchanged") << c.state;
    if (c.code) ++opened;
    EXPECT_EQ(Counts(), std::make_pair(opened, opened)) << c.state;
  }
  // State names are matched by case, so the lower-case spelling is refused and quoted back, while
  // an empty state is reported as "empty". Neither request opens a service.
  EXPECT_EQ(Error("securid_auth_state_start", "1234"),
            "Unhandled \"session.securid.last.state\" at client= securid_auth_state_start");
  EXPECT_EQ(Error("", "1234"), "Unhandled \"session.securid.last.state\" at client= empty");
  EXPECT_EQ(Counts(), std::make_pair(opened, opened));
}

TEST_F(SoftTokenTest, PinRulesAndBufferChoice) {
  const std::string length = "PIN length should be between 4 to 8 characters";
  const std::string chars = "PIN should contain only alphanumeric characters";
  // An empty error means the PIN is accepted. The last PIN is four bytes, a two-byte UTF-8 letter
  // and "12", so it passes the length rule and fails on its characters. Its literal is split
  // because the hex escape would otherwise swallow the digits.
  struct Case {
    const char* pin;
    std::string error;
  } cases[] = {{"123", length}, {"123456789", length}, {"1234", ""}, {"12345678", ""}, {"12 4", chars},
               {"12.4", chars}, {"aB3dE6", ""},      {"\xc3\xa9" "12", chars}};
  for (const auto& c : cases) EXPECT_EQ(Error("SECURID_AUTH_STATE_START", c.pin), c.error) << c.pin;
  // Every opened service was closed, the refused PINs included.
  auto [opens, closes] = Counts();
  EXPECT_EQ(opens, closes);

  std::string code;
  GetPasscode("SECURID_AUTH_STATE_START", "0000", "", code);
  EXPECT_EQ(code, "22222222");  // an all-zero PIN reads buffer B
  // The same choice applies to the next code, at the longest PIN allowed. One nonzero digit, as in
  // "0001" below, is enough to go back to the other buffer.
  GetPasscode("SECURID_AUTH_STATE_CHALLENGE_NEXT_CODE", "00000000", "", code);
  EXPECT_EQ(code, "44444444");
  GetPasscode("SECURID_AUTH_STATE_START", "0001", "", code);
  EXPECT_EQ(code, "11111111");
}

TEST_F(SoftTokenTest, DefaultTokenFirst) {
  setenv("STANDIN_TOKENS", "111111111111,222222222222,333333333333", 1);
  // The index counts from zero, so 2 picks the third serial. A serial named in the request, as in
  // the second call, wins over the default.
  setenv("STANDIN_DEFAULT_INDEX", "2", 1);
  std::string code;
  GetPasscode("SECURID_AUTH_STATE_START", "1234", "", code);
  EXPECT_STREQ(lastSerial_(), "333333333333");
  GetPasscode("SECURID_AUTH_STATE_START", "1234", "222222222222", code);
  EXPECT_STREQ(lastSerial_(), "222222222222");
  setenv("STANDIN_DEFAULT_INDEX", "7", 1);  // out of range: the list stays as it is
  GetPasscode("SECURID_AUTH_STATE_START", "1234", "", code);
  EXPECT_STREQ(lastSerial_(), "111111111111");

  setenv("STANDIN_TOKENS", "", 1);
  EXPECT_EQ(Error("SECURID_AUTH_STATE_START", "1234"), "No tokens found!");
  auto [opens, closes] = Counts();
  // Three passcodes and the request that found no tokens make four, so the service is opened
  // before the list is found empty.
  EXPECT_EQ(opens, 4);
  EXPECT_EQ(closes, 4);
}

TEST_F(SoftTokenTest, ServiceClosedAfterEveryError) {
  struct Case {
    const char* fail;
    std::string error;
    int opened;  // services opened by the request
  } cases[] = {
      {"open", "openTokenService(): failed to open token", 0},
      {"enum", "stand-in refused enum", 1},
      {"current", "stand-in refused current", 1},
      {"current,errortext", "getTokenError() failed", 1},
  };
  // Adds up over the rows as 0, 1, 2, 3, since a failed open counts as neither an open nor a
  // close.
  int total = 0;
  for (const auto& c : cases) {
    setenv("STANDIN_FAIL", c.fail, 1);
    EXPECT_EQ(Error("SECURID_AUTH_STATE_START", "1234"), c.error) << c.fail;
    total += c.opened;
    EXPECT_EQ(Counts(), std::make_pair(total, total)) << c.fail;
  }
  setenv("STANDIN_FAIL", "next", 1);
  EXPECT_EQ(Error("SECURID_AUTH_STATE_CHALLENGE_NEXT_CODE", "1234"), "stand-in refused next");
  // Error() keeps only the text, so the request is repeated to reach the typed exception and its
  // record. That makes two more opens and closes, 5 in all.
  try {
    std::string code;
    GetPasscode("SECURID_AUTH_STATE_CHALLENGE_NEXT_CODE", "1234", "", code);
  } catch (const RSASoftTokenException& e) {
    EXPECT_EQ(e.record().code(), 99u);
  }
  EXPECT_EQ(Counts(), std::make_pair(total + 2, total + 2));
}

TEST_F(SoftTokenTest, FoundInTheFolderOrAbsent) {
  // Nothing of the stand-in stays loaded: the client finds it on its own.
  ::dlclose(module_);
  module_ = nullptr;
  std::string code;
  GetPasscode("SECURID_AUTH_STATE_START", "1234", "", code);
  EXPECT_EQ(code, "11111111");

  q9test::TempDir empty;
  SetFolder(empty.path());
  // 126 is the Windows code for a module not found and 193 the one for a bad executable format.
  // The request above succeeded, so this failure also shows that the folder is read again for each
  // request.
  EXPECT_EQ(Error("SECURID_AUTH_STATE_START", "1234"), "LoadLibrary failed: 126");
  // A file of that name that is no library is another failure.
  { FILE* f = std::fopen((empty / kTokenLibrary).c_str(), "w"); std::fputs("not a library", f); std::fclose(f); }
  EXPECT_EQ(Error("SECURID_AUTH_STATE_START", "1234"), "LoadLibrary failed: 193");
  // A state that needs no code loads nothing.
  code = "kept";
  // The broken file is still in the folder, so an attempt to load it would throw here.
  GetPasscode("SECURID_AUTH_STATE_ACCESS_ACCEPTED", "1234", "", code);
  EXPECT_EQ(code, "kept");
}

}  // namespace

namespace {

TEST(SoftTokenProbe, Command) {
  q9test::TempDir dir;
  std::string env = "TMPDIR=" + dir.path() + " Q9_REGISTRY_ROOT=" + dir.path() + " LD_LIBRARY_PATH=" +
                    std::filesystem::path(Q9_STANDIN_LIBRARY).parent_path().string();
  // Starts at a value no check expects, so an exit code that was never filled in cannot pass.
  int rc = -1;
  EXPECT_EQ(q9test::RunProbe({"softtoken", "SECURID_AUTH_STATE_CHALLENGE_NEXT_CODE", "0000"}, &rc, env), "44444444\n");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(q9test::RunProbe({"softtoken", "SECURID_AUTH_STATE_START", "12"}, &rc, env),
            "failed -1 PIN length should be between 4 to 8 characters\n");
  EXPECT_EQ(rc, 1);
  // The PIN is valid this time and only the library path is left out, so the failure cannot come
  // from the PIN rules.
  q9test::RunProbe({"softtoken", "SECURID_AUTH_STATE_START", "1234"}, &rc,
                   "TMPDIR=" + dir.path() + " Q9_REGISTRY_ROOT=" + dir.path());
  EXPECT_EQ(rc, 1);  // no library anywhere
}

}  // namespace
