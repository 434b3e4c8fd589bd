/*
 * Runs cab files from the shared installer environment through the updater's trust check and
 * compares the returned code, the number of trust prompts and the posted window messages. The
 * fixture swaps process-wide hooks for recorders and scripted answers, and its teardown takes them
 * out again. A test normally picks a zone answer first and then calls Verify, which builds the
 * package and the info for one check. Prompts and posts add up over the calls of a test, so a test
 * that wants figures for one call clears them in between.
 */
#include <gtest/gtest.h>

#include "crypt/modules.h"
#include "crypt/wintrust.h"
#include "installer_fixture.h"
#include "urlzone.h"
#include "zrSmartUpdateEx.h"

namespace {

using namespace q9crypt;
using q9test::InstallerEnv;

enum class Zone { None, Ok, Query, Disallow, Fail };

// Gives one fixed answer to the zone question. Query and Disallow both return S_FALSE, so only the
// policy value tells them apart.
class ScriptedZone : public IInternetSecurityManager {
 public:
  explicit ScriptedZone(Zone z) : zone_(z) {}
  HRESULT ProcessUrlAction(const char16_t*, DWORD action, BYTE* policy, DWORD, DWORD) override {
    EXPECT_EQ(action, URLACTION_DOWNLOAD_SIGNED_ACTIVEX);
    // Ok and Fail also leave URLPOLICY_DISALLOW in the buffer, so a cab accepted under Ok shows
    // that the return code decided, not the policy.
    DWORD p = zone_ == Zone::Query ? URLPOLICY_QUERY : URLPOLICY_DISALLOW;
    std::memcpy(policy, &p, sizeof p);
    return zone_ == Zone::Ok ? S_OK : zone_ == Zone::Fail ? E_FAIL : S_FALSE;
  }

 private:
  Zone zone_;
};

class VerifyCabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env = &InstallerEnv::Get();
    // The hooks capture this fixture, so they must be removed before it is destroyed. Only the
    // trust message is recorded, by its wParam: 0 at the beginning, 1 at the end.
    SetUpdaterPostMessage([this](HWND, UINT msg, WPARAM wp, LPARAM) {
      if (msg == WM_PACKAGE_TRUST_UI) posts.push_back(static_cast<int>(wp));
    });
    SetTrustPrompt([this](HWND, const TrustPromptInfo&) {
      ++prompts;
      return promptAnswer;
    });
  }
  void TearDown() override {
    SetUpdaterPostMessage(nullptr);
    SetTrustPrompt(nullptr);
    SetInternetSecurityManagerFactory(nullptr);
    ResetModules();
  }
  void UseZone(Zone z) {
    if (z == Zone::None) SetInternetSecurityManagerFactory(nullptr);
    else SetInternetSecurityManagerFactory([z] { return std::make_unique<ScriptedZone>(z); });
  }
  int Verify(const std::string& cab, int flags, bool sameServer, bool silent) {
    UPackageInfo pkg;
    pkg.strLocalPath = cab.c_str();
    // The matching address differs from the server host in case only. The foreign one begins with
    // the whole server host, so a comparison by prefix would take it for the same server.
    pkg.strURL = sameServer ? "https://GW.example.test/pkg/x.cab" : "https://gw.example.test.evil/pkg/x.cab";
    VerifyCABInfo info;
    info.hwndOwner = reinterpret_cast<HWND>(0x42);
    info.szServerHost = "gw.example.test";
    info.bSilent = silent;
    info.lUpdateFlags = flags;
    return USmartUpdateEx::VerifyCABEx(&pkg, &info);
  }
  InstallerEnv* env = nullptr;
  std::vector<int> posts;
  int prompts = 0;
  bool promptAnswer = true;
};

constexpr int kRefused = TRUST_E_SUBJECT_NOT_TRUSTED;

// The decision table for a signer that is not trusted but carries an
// accepted publisher name, with the zone answer, origin and silent flag.
TEST_F(VerifyCabTest, DecisionTableForAnAcceptedPublisherName) {
  struct Row {
    int flags;
    Zone zone;
    bool sameServer;
    bool silent;
    int result;
    bool dialog;
  };
  // Take flags 0 with zone Ok: the same server passes unasked, while a foreign one needs the user,
  // so it is refused when silent and prompts otherwise. Flags 5 ask even for the same server.
  const Row rows[] = {
      {-1, Zone::Ok, true, true, 0, false},        {-1, Zone::Ok, true, false, 0, false},
      {-1, Zone::Ok, false, true, kRefused, false}, {-1, Zone::Ok, false, false, 0, true},
      {0, Zone::Ok, true, true, 0, false},          {0, Zone::Ok, true, false, 0, false},
      {0, Zone::Ok, false, true, kRefused, false},  {0, Zone::Ok, false, false, 0, true},
      {0, Zone::Fail, true, true, kRefused, false}, {0, Zone::Fail, true, false, 0, true},
      {0, Zone::None, true, true, kRefused, false}, {5, Zone::Ok, true, true, kRefused, false},
      {5, Zone::Ok, true, false, 0, true},
  };
  for (const Row& r : rows) {
    UseZone(r.zone);
    posts.clear();
    prompts = 0;
    std::string what = "flags " + std::to_string(r.flags) + " zone " + std::to_string(static_cast<int>(r.zone)) +
                       " same " + std::to_string(r.sameServer) + " silent " + std::to_string(r.silent);
    EXPECT_EQ(Verify(env->publisherCab, r.flags, r.sameServer, r.silent), r.result) << what;
    EXPECT_EQ(prompts, r.dialog ? 1 : 0) << what;
    EXPECT_EQ(posts, r.dialog ? std::vector<int>({0, 1}) : std::vector<int>{}) << what;
  }
}

// The unprompted refusal matters most for the twin cab: its row is not silent, yet no question may
// be asked.
TEST_F(VerifyCabTest, SignerOutcomes) {
  UseZone(Zone::Ok);
  struct Row {
    std::string cab;
    bool sameServer;
    bool silent;
    int result;
  };
  const Row rows[] = {
      {env->makerCab, false, true, 0},                 // trusted maker: always the silent check
      {env->thirdPartyCab, false, true, 0},            // trusted publisher store
      {env->unsignedCab, true, true, kRefused},        // no signer name
      {env->twinCab, true, false, kRefused},           // untrusted vendor name
      {env->tamperedCab, true, true, TRUST_E_BAD_DIGEST},
      {env->untrustedCab, true, true, CERT_E_UNTRUSTEDROOT},
  };
  for (const Row& r : rows) EXPECT_EQ(Verify(r.cab, 0, r.sameServer, r.silent), r.result) << r.cab;
  EXPECT_EQ(prompts, 0);
}

// A bad digest keeps its own error code instead of becoming the refusal, and the closing message
// is still posted.
TEST_F(VerifyCabTest, InteractiveCheckPostsBeginAndEndEvenWhenRefused) {
  promptAnswer = false;
  EXPECT_EQ(Verify(env->publisherCab, 5, true, false), kRefused);
  EXPECT_EQ(posts, (std::vector<int>{0, 1}));
  posts.clear();
  EXPECT_EQ(Verify(env->tamperedCab, 5, true, false), TRUST_E_BAD_DIGEST);
  EXPECT_EQ(posts, (std::vector<int>{0, 1}));
}

// Disallow refuses without asking, even when a dialog would be possible. Under Query the silent
// call is refused and the interactive one asks, so one prompt covers both calls.
TEST_F(VerifyCabTest, ZoneDisallowRefusesAndQueryAsksEvenForTheMaker) {
  UseZone(Zone::Disallow);
  EXPECT_EQ(Verify(env->makerCab, 0, true, false), kRefused);
  EXPECT_EQ(prompts, 0);
  UseZone(Zone::Query);
  EXPECT_EQ(Verify(env->makerCab, 0, true, true), kRefused);
  EXPECT_EQ(Verify(env->makerCab, 0, true, false), 0);
  EXPECT_EQ(prompts, 1);
}

// Takes the place of WinVerifyTrust through a cast, so its signature must match what the caller
// expects.
LONG TestRootAnswer(HWND, const GUID*, void*) { return CERT_E_UNTRUSTEDTESTROOT; }

TEST_F(VerifyCabTest, TestRootBecomesSuccessOnlyForATrustedSignerWithoutDialog) {
  UseZone(Zone::Ok);
  OverrideProc("Wintrust.dll", "WinVerifyTrust", reinterpret_cast<FARPROC>(&TestRootAnswer));
  EXPECT_EQ(Verify(env->makerCab, 0, true, false), 0);
  EXPECT_EQ(Verify(env->makerCab, 0, true, true), CERT_E_UNTRUSTEDTESTROOT);
  EXPECT_EQ(Verify(env->publisherCab, 0, true, false), CERT_E_UNTRUSTEDTESTROOT);
  EXPECT_EQ(Verify(env->publisherCab, 5, true, false), CERT_E_UNTRUSTEDTESTROOT);
}

TEST_F(VerifyCabTest, ArgumentAndEnvironmentFailures) {
  VerifyCABInfo info;
  EXPECT_EQ(USmartUpdateEx::VerifyCABEx(nullptr, &info), 87);
  UPackageInfo missing;
  missing.strLocalPath = (env->pkg + "/missing.cab").c_str();
  EXPECT_EQ(USmartUpdateEx::VerifyCABEx(&missing, &info), 2);
  SetModuleAvailable("Wintrust.dll", false);
  UPackageInfo pkg;
  pkg.strLocalPath = env->publisherCab.c_str();
  EXPECT_EQ(USmartUpdateEx::VerifyCABEx(&pkg, &info), 126);
  // Wintrust must be available again here, or the 87 below could not be told from a failure to
  // load it.
  ResetModules();
  USmartUpdateEx updater;
  updater.m_bInService = true;
  EXPECT_EQ(updater.VerifyCAB(&pkg), 87);
}

}  // namespace
