// The credential-manager client against the service's stand-in on a private
// endpoint folder: the service check, the query's outputs and statuses, and
// the password's two layers of protection, the inner one made in another process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "CredMgrClient.h"
#include "capture_log.h"
#include "credmgr_standin.h"
#include "crypt/dpapi.h"
#include "m_crypted.h"
#include "m_digest.h"
#include "win/codepage.h"
#include "registry/registry.h"
#include "service_table.h"
#include "temp_dir.h"

namespace {

class CredMgr : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("Q9_REGISTRY_ROOT", dir_.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    ::chmod(dir_.path().c_str(), 0755);
    std::string folder = dir_ / "rpc";
    // The size counts the terminating null, as REG_SZ data requires.
    RegSetKeyValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess", "RpcEndpointFolder", REG_SZ, folder.c_str(),
                    static_cast<DWORD>(folder.size() + 1));
    services_ = std::make_shared<q9test::ServiceTable>();
    // The default entry passes the client's service check, so only the tests of a stopped or
    // missing service touch the table again.
    services_->Add(kCredMgrServiceName, {});
    q9scm::SetBackend(services_);
  }
  void TearDown() override {
    if (standin_) standin_->Stop();
    q9scm::SetBackend(nullptr);
  }
  // The answer's fields are status, optional text, user name and password, in that order. The
  // returned reference stays valid until the fixture is destroyed or Serve() is called again.
  q9test::CredMgrServiceStandin& Serve(q9test::CredMgrServiceStandin::Answer answer) {
    standin_ = std::make_unique<q9test::CredMgrServiceStandin>();
    standin_->SetAnswer(std::move(answer));
    EXPECT_EQ(standin_->Start(kCredMgrEndpoint), 0);
    return *standin_;
  }

  q9test::TempDir dir_;
  std::shared_ptr<q9test::ServiceTable> services_;
  std::unique_ptr<q9test::CredMgrServiceStandin> standin_;
  CaptureLog log_;
};

// The protected password as another process of the user makes it.
CString ProtectedInChild(const char* plain) {
  int fds[2];
  if (::pipe(fds) != 0) return CString();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Made after the fork, so the inner layer belongs to the child's process and not to the one
    // that later opens it.
    CString text = q9test::CredMgrServiceStandin::ProtectPassword(plain);
    ssize_t ignored = ::write(fds[1], text.GetString(), static_cast<std::size_t>(text.GetLength()));
    (void)ignored;
    ::_exit(text.IsEmpty() ? 1 : 0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[512];
  // read() returns 0 only once every write end is closed, which is why the parent closes its own
  // copy first. Draining the pipe before waitpid() also keeps the child from blocking on a full
  // pipe.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof(buffer))) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that could not protect the text wrote nothing, so failure reaches the caller as an
  // empty string.
  return CString(out.c_str());
}

TEST_F(CredMgr, CredentialsFromTheServiceOpenInThisProcess) {
  // The bytes C3 A9 are UTF-8 for U+00E9, the character expected in the UTF-16 result below.
  CString protectedPassword = ProtectedInChild("s3cr\xC3\xA9t pass");
  ASSERT_FALSE(protectedPassword.IsEmpty());
  std::u16string wideProtected = Utf8ToWide(protectedPassword.GetString());
  auto& service = Serve({0, u"otp-field", u"CORP\\alice", wideProtected});
  CString user, password, optional;
  ASSERT_TRUE(QueryCredMgrLogon("CStandaloneDoc::OnNewSession", user, password, optional));
  EXPECT_EQ(user, CString("CORP\\alice"));
  EXPECT_EQ(optional, CString("otp-field"));
  // The query hands the password on still protected; only DecryptCredMgrPassword opens it.
  EXPECT_EQ(password, protectedPassword);
  EXPECT_TRUE(log_.Contains("Logon credentials available"));
  CComBSTR plain;
  ASSERT_TRUE(DecryptCredMgrPassword(password, plain));
  EXPECT_EQ(std::u16string(plain.m_str), u"s3cr\u00e9t pass");
  EXPECT_EQ(service.Calls(), (std::vector<std::string>{"RpcQueryCredentials"}));
}

TEST_F(CredMgr, AServiceNotRunningIsNotCalled) {
  auto& service = Serve({0, u"", u"alice", u"x"});
  for (DWORD state : {SERVICE_START_PENDING, SERVICE_STOPPED}) {
    q9test::ServiceTable::Service s;
    s.state = state;
    services_->Add(kCredMgrServiceName, s);
    // Filled beforehand to show that the outputs are cleared even when no call is made.
    CString user = "left", password = "over", optional = "text";
    EXPECT_EQ(UCredMgrService::QueryCredentials(optional, user, password), -1);
    EXPECT_TRUE(user.IsEmpty() && password.IsEmpty() && optional.IsEmpty());
  }
  services_->Remove(kCredMgrServiceName);
  EXPECT_FALSE(IsCredMgrServiceRunning());
  CString user, password, optional;
  EXPECT_FALSE(QueryCredMgrLogon("doc", user, password, optional));
  EXPECT_TRUE(log_.Contains("Service not running"));
  EXPECT_TRUE(service.Calls().empty());
}

TEST_F(CredMgr, AFailedQueryLeavesTheOutputsEmptyAndAnswersItsStatus) {
  // The answer carries texts along with its status 5, and none of them may reach the outputs.
  Serve({5, u"o", u"alice", u"x"});
  CString user, password, optional;
  EXPECT_EQ(UCredMgrService::QueryCredentials(optional, user, password), 5);
  EXPECT_TRUE(user.IsEmpty() && password.IsEmpty() && optional.IsEmpty());
  EXPECT_FALSE(QueryCredMgrLogon("doc", user, password, optional));
  EXPECT_TRUE(log_.Contains("Failed to query credentials from service. Error: 5"));
}

TEST_F(CredMgr, EmptyOrMissingTextsAreEmptyOutputs) {
  // Covers both an absent text and one of length zero. The query itself succeeds with 0, but the
  // logon step still refuses an empty user name or password.
  Serve({0, std::nullopt, u"", std::nullopt});
  CString user, password, optional;
  EXPECT_EQ(UCredMgrService::QueryCredentials(optional, user, password), 0);
  EXPECT_TRUE(user.IsEmpty() && password.IsEmpty() && optional.IsEmpty());
  EXPECT_FALSE(QueryCredMgrLogon("doc", user, password, optional));
  EXPECT_TRUE(log_.Contains("Obtained empty username or password"));
}

TEST_F(CredMgr, NoServiceListeningGivesTheRuntimeStatus) {
  CString user, password, optional;
  // 1722 is RPC_S_SERVER_UNAVAILABLE, the 0x6ba in the log line: 6*256 + 11*16 + 10.
  EXPECT_EQ(UCredMgrService::QueryCredentials(optional, user, password), 1722);
  EXPECT_TRUE(log_.Contains("RpcQueryCredentials fatal error: 0x6ba"));
}

// A sealed blob with the shared entropy whose content holds no protected block.
CString SealedEmptyText() {
  auto entropy = GetCredMgrEntropy();
  std::vector<BYTE> sealed;
  // Sealed with the client's own entropy, so the outer layer opens and the failure comes from the
  // inner step.
  if (!q9crypt::CryptProtectData(nullptr, 0, u"", entropy.data(), entropy.size(), 0, sealed)) return CString();
  CString text;
  Base64Encode(sealed.data(), static_cast<int>(sealed.size()), text);
  return text;
}

struct BadPassword {
  const char* name;
  CString text;
  const char* logged;
};

TEST_F(CredMgr, PasswordsThatDoNotOpenGiveNothing) {
  std::vector<BYTE> otherEntropy(12, 0x42);
  const BadPassword cases[] = {
      {"NotBase64", "***not base64***", "Error decrypting data (CryptUnprotectData error: "},
      {"OtherEntropy", q9test::CredMgrServiceStandin::ProtectPassword("pw", otherEntropy),
       "Error decrypting data (CryptUnprotectData error: "},
      {"NoInnerBlock", SealedEmptyText(), "Failed to decrypt password."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CString plain = "left over";
    EXPECT_FALSE(UCredMgrCrypt::DecryptString(c.text, plain));
    EXPECT_TRUE(plain.IsEmpty());
    CComBSTR target(u"old");
    EXPECT_FALSE(DecryptCredMgrPassword(c.text, target));
    // The target may end up null or empty; the null case is replaced because a string cannot be
    // built from a null pointer.
    EXPECT_EQ(std::u16string(target.m_str ? target.m_str : u""), u"");
  }
  EXPECT_TRUE(log_.Contains("Error decrypting data (CryptUnprotectData error: "));
  EXPECT_TRUE(log_.Contains("Failed to decrypt password."));
  // Holds after failed decryptions too, not just after a successful one.
  EXPECT_EQ(q9protect::MemoryProtectionOption(), CRYPTPROTECTMEMORY_SAME_PROCESS);  // put back
}

}  // namespace
