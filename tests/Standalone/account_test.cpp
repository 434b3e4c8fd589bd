// Accounts as SIDs: LocalSystem, local accounts of this computer and others,
// and the identity of processes.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "account_helpers.h"
#include "client_env.h"

namespace {

// Checks SID text parsing on its own, then account lookup by SID, the local-account test and the
// token record of running processes. Where an answer depends on the machine, the expected value is
// taken at run time from the password database, the machine SID, /proc or the host name. Failing
// calls are judged by their return value and by the log lines that the base fixture captures. The
// two token tests skip themselves unless run as root.
class Accounts : public ClientEnvTest {
 protected:
  // A failed lookup only marks the test failed and may give an empty string, so callers that build
  // on the result must check it.
  static CString MachineSid() {
    UMachineSidHolder holder;
    EXPECT_EQ(GetLocalMachineSid(holder), 0);
    return holder.get() ? holder.get()->ToString() : CString();
  }
  static std::string RootName() {
    struct passwd* pw = ::getpwuid(0);
    return pw ? pw->pw_name : "root";
  }
};

TEST(SidTexts, ParseAndFormatRoundTrip) {
  for (const char* text : {"S-1-5-18", "S-1-5-21-1-2-3-1001", "S-1-22-1-65534", "S-1-0-0"}) {
    USid sid;
    ASSERT_TRUE(USid::Parse(text, &sid)) << text;
    EXPECT_STREQ(sid.ToString(), text);
  }
  // Each text breaks the form in one way. For example, 4294967296 is 2^32, one more than a 32-bit
  // sub-authority can hold, and the long text has 16 sub-authorities where a SID allows 15.
  for (const char* bad : {"", "S-1", "S-1-", "S-2-5-18", "S-1-5-", "S-1-5-18-", "S-1-5--18", "S-1-x",
                          "S-1-5-4294967296", "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", "s-1-5-18"}) {
    EXPECT_FALSE(USid::Parse(bad, nullptr)) << bad;
  }
}

TEST_F(Accounts, LocalSystemIsRootAndIsKeptAfterTheFirstLookup) {
  CString domain, name;
  int type = 0;
  EXPECT_EQ(GetAccountNameBySid("S-1-5-18", domain, name, type), 0);
  EXPECT_STREQ(name, RootName().c_str());
  EXPECT_EQ(type, SidTypeWellKnownGroup);
  EXPECT_STREQ(GetLocalSystemAccountName(), RootName().c_str());
  EXPECT_STREQ(GetLocalSystemAccountName(), RootName().c_str());
  EXPECT_EQ(q9account::SidOfUid(0), "S-1-5-18");
}

TEST_F(Accounts, UnknownSidsAndBadTextsFailWithEmptyAnswers) {
  // Filled beforehand, so the empty checks below show that the failing call cleared them.
  CString domain = "d", name = "n";
  int type = 0;
  EXPECT_EQ(GetAccountNameBySid("S-1-5-21-9-9-9-1000", domain, name, type), -1);
  EXPECT_TRUE(domain.IsEmpty());
  EXPECT_TRUE(name.IsEmpty());
  EXPECT_EQ(type, SidTypeUnknown);
  EXPECT_TRUE(Logged("Failed to lookup account sid (Error: 1332"));
  // Text that is no SID already fails at conversion, while the well-formed SID above got as far as
  // the lookup, hence the different error numbers.
  EXPECT_EQ(GetAccountNameBySid("not a sid", domain, name, type), -1);
  EXPECT_TRUE(Logged("Failed to convert sid for not a sid (Error: 1337"));
  EXPECT_TRUE(Logged("EXCEPTION caught: GetAccountNameBySid - EXCEPTION"));
}

TEST_F(Accounts, ALocalAccountIsTheMachineSidAndOneRelativeIdentifier) {
  CString machine = MachineSid();
  ASSERT_TRUE(machine.Find("S-1-5-21-") == 0) << machine.GetString();
  bool local = false;
  EXPECT_EQ(IsLocalUserAccount(machine + "-1001", local), 0);
  EXPECT_TRUE(local);
  // local is still true from the call before, so the false checked next must have been written by
  // this one.
  EXPECT_EQ(IsLocalUserAccount("S-1-5-21-1-2-3-1001", local), 0);  // another computer's or a domain's
  EXPECT_FALSE(local);
  EXPECT_EQ(IsLocalUserAccount("S-1-22-1-1001", local), -1);  // fewer sub-authorities than the machine SID
  EXPECT_EQ(IsLocalUserAccount("S-1-5-18", local), -1);
  EXPECT_FALSE(local);
  EXPECT_TRUE(Logged("Unexpected security identifier (S-1-5-18)"));
  EXPECT_TRUE(Logged("EXCEPTION caught: IsLocalUserAccount - EXCEPTION"));
  EXPECT_EQ(IsLocalUserAccount("", local), -1);
  EXPECT_EQ(IsLocalUserAccount(nullptr, local), -1);
  EXPECT_TRUE(Logged("Invalid parameter"));
}

TEST_F(Accounts, TheTokenOfARootProcessIsLocalSystemWithAWarning) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root only";
  UserTokenInfo info;
  ASSERT_TRUE(GetTokenInfo(0, info));
  EXPECT_STREQ(info.sid, "S-1-5-18");
  EXPECT_STREQ(info.userName, RootName().c_str());
  std::ifstream session("/proc/self/sessionid");
  unsigned long id = 0;
  session >> id;
  EXPECT_EQ(std::string(info.logonSession), "0." + std::to_string(id));
  // LocalSystem resolves to a well-known group rather than a user, which is logged but does not
  // make the call fail.
  EXPECT_TRUE(Logged("Unexpected SID type, 5"));
}

TEST_F(Accounts, TheTokenOfAnotherAccountsProcessNamesThatAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another account";
  struct passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no account nobody";
  pid_t child = ::fork();
  if (child == 0) {
    ::execlp("setpriv", "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "sleep", "30",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Wait until the child runs as the account.
  UserTokenInfo info;
  // The child keeps its process id while setpriv changes the account and then becomes sleep, so
  // early rounds may still see root. The wait is at most 500 times 10 ms, about 5 seconds.
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(GetTokenInfo(static_cast<DWORD>(child), info));
    if (info.userName == "nobody") break;
    ::usleep(10000);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_STREQ(info.userName, "nobody");
  EXPECT_STREQ(info.sid, q9account::SidOfUid(nobody->pw_uid));
  // "nobody" is listed in this machine's account file: a local account.
  EXPECT_STREQ(info.sid, MachineSid() + SFormat("-%u", nobody->pw_uid));
  bool local = false;
  EXPECT_EQ(IsLocalUserAccount(info.sid, local), 0);
  EXPECT_TRUE(local);
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::string shortHost(host);
  // The domain is the host name up to its first dot: "pc.example.org" gives "pc", and a name
  // without a dot is taken whole.
  EXPECT_EQ(std::string(info.domain), shortHost.substr(0, shortHost.find('.')));

  // A process that is gone cannot be examined; the record stays as it was.
  UserTokenInfo kept = info;
  // waitpid has already reaped the child, so not even a zombie entry is left to read under this
  // id.
  EXPECT_FALSE(GetTokenInfo(static_cast<DWORD>(child), info));
  EXPECT_STREQ(info.sid, kept.sid);
  EXPECT_TRUE(Logged("Failed to retrieve token information (2"));
  EXPECT_TRUE(Logged("EXCEPTION caught: GetTokenInfo - EXCEPTION"));
}

}  // namespace
