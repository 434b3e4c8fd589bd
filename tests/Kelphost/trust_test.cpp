// Server trust: the zone, the per-session record and its age, owner and
// content, and the security alert in both forms, answered through the
// scripted dialog backend.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "HostResources.h"
#include "ServerWhiteList.h"
#include "UTaskDialog.h"
#include "capture_log.h"
#include "dlg/backend.h"
#include "m_registry.h"
#include "m_wide.h"
#include "temp_dir.h"
#include "urlzone/security_manager.h"

namespace {

using q9::security::ServerWhiteList;
namespace host = q9::NAContainer;

// Checks how a server comes to be trusted: through the Trusted Sites zone, through a session
// record in the temporary folder, or by the user's answer to the alert. Tests prepare the zone, a
// record or answer_, then call Prompt, and shown_ tells whether a dialog was needed. Record and
// Prompt use the same name prefix, so a file made at Record() is the one the check looks for.
// Tests about a record's age go through InOneSecond, which keeps the stamp and the check within
// one second of the clock.
const CStringW kServer = u"gw.example.com";
const CStringW kSid = u"0123456789abcdefABCDEF0123456789";
// Shares only the last eight characters, 23456789, with kSid, so both lead to the same record.
const CStringW kSameLastEight = u"ZZZZZZZZZZZZZZZZZZZZZZZZ23456789";
// Differs from kSid in the last character alone; its last eight are 23456780, so it needs a record
// of its own.
const CStringW kOtherSid = u"0123456789abcdefABCDEF0123456780";

// Reads a control's text with line breaks turned into spaces, so that expected texts do not depend
// on where the dialog wraps them. Text beyond 1023 bytes is cut off.
std::string Text(HWND dialog, int id) {
  char buffer[1024] = {};
  GetDlgItemTextA(dialog, id, buffer, sizeof buffer);
  std::string t = buffer;
  for (char& c : t)
    if (c == '\n') c = ' ';
  return t;
}

class Trust : public ::testing::Test {
 protected:
  void SetUp() override {
    // The next test's folder is made below this process's own.
    if (const char* tmp = std::getenv("TMPDIR")) savedTmp_ = tmp;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
    ::setenv("Q9_REGISTRY_ROOT", dir_.path().c_str(), 1);
    // The callback looks at answer_ when a dialog opens, so a test can change it between prompts.
    // With answer_ empty the dialog is noted but nobody presses anything.
    q9dlg::UseScriptedBackend([this](HWND dialog, int templateId) {
      shown_.push_back(templateId);
      if (answer_) answer_(dialog, templateId);
    });
  }
  void TearDown() override {
    // The callback refers to this fixture and must be gone before the fixture is.
    q9dlg::SetBackend(nullptr);
    // An empty saved value stands for a variable that was not set. Without the restoring, TMPDIR
    // would still name this test's folder when the next fixture makes its own.
    if (savedTmp_.empty()) ::unsetenv("TMPDIR");
    else ::setenv("TMPDIR", savedTmp_.c_str(), 1);
  }

  std::string Record(const CStringW& server = kServer, const CStringW& sid = kSid) {
    return ToUtf8String(ServerWhiteList::sessionRecordPath(server, sid, u"q9session"));
  }
  // The session identifier comes first here, the reverse of the called function, because the tests
  // vary it more often than the server.
  bool Prompt(const CStringW& sid = kSid, const CStringW& server = kServer) {
    return ServerWhiteList::promptAddServerToWhiteList(server, sid, u"q9session");
  }
  // Answers the task dialog by pressing a button.
  void Press(int button) {
    // The button is captured by value, since the callback runs after Press has returned.
    answer_ = [button](HWND dialog, int id) {
      if (id == UTaskDialog::kTemplateId) q9dlg::ClickButton(dialog, button);
    };
  }
  // The second of the clock the check reads (time() may lag it by a tick).
  static time_t Now() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
  }
  // A positive age lies in the past and a negative one in the future: -3600 stamps the file one
  // hour ahead. The default for now is read afresh at each call.
  static void SetAge(const std::string& path, long long seconds, time_t now = Now()) {
    struct utimbuf t;
    t.actime = t.modtime = static_cast<time_t>(now - seconds);
    ASSERT_EQ(::utime(path.c_str(), &t), 0);
  }
  // `check` after `make` has aged the record from the second it is given; the
  // answer counts only when the clock is still in that second afterwards, so
  // that an age at the limit is exactly that age to the check however slow
  // the machine. A turn of the second runs both again.
  template <class Check>
  static auto InOneSecond(const std::function<void(time_t)>& make, Check check) {
    for (int attempt = 1;; ++attempt) {
      const time_t now = Now();
      make(now);
      auto answer = check();
      // An unchanged second means that no turn came between stamping and checking. Otherwise a
      // record stamped as 86400 seconds old might have been 86401 when it was read.
      if (Now() == now) return answer;
      // The bound ends the test with a failure instead of looping on a machine too slow to finish
      // within a second.
      if (attempt == 20) {
        ADD_FAILURE() << "the second turned during each of 20 checks";
        return answer;
      }
    }
  }
  // Replaces the content and, for the texts used here, renews the modification time, so a
  // rewritten record is a fresh one. The stream closes at the end of the statement.
  static void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

  std::string savedTmp_;
  q9test::TempDir dir_;
  std::vector<int> shown_;
  std::function<void(HWND, int)> answer_;
};

// The record's path is the temporary folder, the prefix and the 32-digit key. An IPv6 address gets
// brackets in the zone pattern, but one that already has them is not bracketed twice.
TEST_F(Trust, KeyAndRecordName) {
  EXPECT_EQ(ToUtf8String(ServerWhiteList::sessionTrustKey(kServer, kSid)), "866ce4ccdce05657826703f3fe46b3e6");
  EXPECT_EQ(Record(), dir_.path() + "/q9session866ce4ccdce05657826703f3fe46b3e6");
  EXPECT_EQ(ToUtf8String(ServerWhiteList::httpsPattern(u"fe80::1")), "https://[fe80::1]");
  EXPECT_EQ(ToUtf8String(ServerWhiteList::httpsPattern(u"[fe80::1]")), "https://[fe80::1]");
}

// The zone is enough by itself: nothing is asked and no session record is left behind.
TEST_F(Trust, AGatewayInTheTrustedZoneNeedsNoDialogAndNoRecord) {
  q9zone::InternetSecurityManager m;
  ASSERT_EQ(m.SetZoneMapping(q9zone::URLZONE_TRUSTED, u"https://gw.example.com", q9zone::SZM_CREATE), S_OK);
  CaptureLog log;
  EXPECT_TRUE(Prompt());
  EXPECT_TRUE(shown_.empty());
  EXPECT_FALSE(std::filesystem::exists(Record()));
  EXPECT_TRUE(log.Contains("0,,,, \"gw.example.com\" server is on Trusted Sites list\n"));
  EXPECT_TRUE(log.Contains("0,,,, server is on white list\n"));
}

TEST_F(Trust, ThisSessionOnlyWritesARecordForTheLastEightCharacters) {
  Press(host::IDS_ALLOW_SESSION);
  CaptureLog log;
  EXPECT_TRUE(Prompt());
  EXPECT_EQ(shown_, std::vector<int>{UTaskDialog::kTemplateId});
  EXPECT_TRUE(log.Contains("0,,,, user asked to allow this server for this session only\n"));
  std::ifstream in(Record());
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The record holds its own key, with no line break after it.
  EXPECT_EQ(content, "866ce4ccdce05657826703f3fe46b3e6");
  struct stat st {};
  ASSERT_EQ(::stat(Record().c_str(), &st), 0);
  // Only the owner may read or write the record.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // With nobody to answer, this prompt can succeed only through the record.
  answer_ = nullptr;
  EXPECT_TRUE(Prompt(kSameLastEight));
  EXPECT_EQ(shown_.size(), 1u);  // no second dialog
  EXPECT_TRUE(log.Contains("0,,,, \"gw.example.com\" server is allowed for this session only\n"));
  Press(host::IDS_DENY);
  // Another tail gives another key, so the record just written does not count and the user is
  // asked again.
  EXPECT_FALSE(Prompt(kOtherSid));
  EXPECT_EQ(shown_.size(), 2u);
}

// Asks the record check directly, without any dialog. A record counts when it is a regular file
// owned by this user, holds exactly the key, and is at most 86400 seconds old, that limit
// included.
TEST_F(Trust, RecordsAreHonouredForADayAndOnlyWhenTheyAreWhatTheySeem) {
  const std::string key = "866ce4ccdce05657826703f3fe46b3e6";
  auto honoured = [&] { return ServerWhiteList::isTrustedForSession(kServer, kSid, u"q9session"); };
  auto honouredAt = [&](long long age) {
    return InOneSecond([&](time_t now) { SetAge(Record(), age, now); }, honoured);
  };
  Write(Record(), key);
  EXPECT_TRUE(honoured());
  EXPECT_TRUE(honouredAt(86400));
  // The file system's fine stamp of a record just written runs up to a tick
  // ahead of the coarse clock: a second ahead is still a record of now.
  EXPECT_TRUE(honouredAt(-1));
  CaptureLog log;
  EXPECT_FALSE(honouredAt(86401));
  struct stat st {};
  ASSERT_EQ(::stat(Record().c_str(), &st), 0);
  // The logged number is the file's modification time, not its age.
  EXPECT_TRUE(log.Contains("file is older than 24 hrs, " + std::to_string(st.st_mtime) + "\n"));
  SetAge(Record(), -3600);  // written in the future
  EXPECT_FALSE(honoured());
  // One character too many, then one too few. Each write also renews the file's time, so the
  // refusal comes from the content and not from the stamp set before.
  Write(Record(), key + "\n");
  EXPECT_FALSE(honoured());
  Write(Record(), key.substr(0, 31));
  EXPECT_FALSE(honoured());

  // A link to a good record is no record.
  std::string elsewhere = dir_.path() + "/elsewhere";
  // The target has the right content, owner and age, so being a link is the only thing wrong with
  // it.
  Write(elsewhere, key);
  std::filesystem::remove(Record());
  ASSERT_EQ(::symlink(elsewhere.c_str(), Record().c_str()), 0);
  EXPECT_FALSE(honoured());
  // Nor is a folder, nor a record another user owns.
  std::filesystem::remove(Record());
  std::filesystem::create_directory(Record());
  EXPECT_FALSE(honoured());
  std::filesystem::remove(Record());
  Write(Record(), key);
  // Giving a file to another user takes root; for others this part does not run.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(Record().c_str(), 65534, 65534), 0);
    EXPECT_FALSE(honoured());
    // Each of these is asked again.
    Press(host::IDS_DENY);
    EXPECT_FALSE(Prompt());
    // The direct checks above open no dialog, so this one comes from the prompt.
    EXPECT_EQ(shown_.size(), 1u);
  }
}

// The launch as the user meets it: a record that is not what it seems brings
// the alert up again (here refused); a good one, or one for another session
// with the same last eight characters, does not.
TEST_F(Trust, TheAlertComesUpAgainForEveryRecordThatIsNotHonoured) {
  const std::string key = "866ce4ccdce05657826703f3fe46b3e6";
  struct Case {
    const char* name;
    // Makes the record for the second it is given. It may run more than once, as InOneSecond
    // repeats it when the second turns.
    std::function<void(time_t now)> make;
    bool asked;
  } cases[] = {
      {"good", [&](time_t) { Write(Record(), key); }, false},
      {"86400 s old", [&](time_t now) { Write(Record(), key), SetAge(Record(), 86400, now); }, false},
      {"86401 s old", [&](time_t now) { Write(Record(), key), SetAge(Record(), 86401, now); }, true},
      {"from the future", [&](time_t now) { Write(Record(), key), SetAge(Record(), -60, now); }, true},
      {"trailing newline", [&](time_t) { Write(Record(), key + "\n"); }, true},
      {"symbolic link",
       [&](time_t) {
         Write(dir_.path() + "/elsewhere", key);
         ASSERT_EQ(::symlink((dir_.path() + "/elsewhere").c_str(), Record().c_str()), 0);
       },
       true},
      {"foreign owner",
       [&](time_t) {
         Write(Record(), key);
         // Without root the record keeps its right owner and stays good, which is why the expected
         // value at the end of this case depends on the same test.
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(Record().c_str(), 65534, 65534), 0);
         }
       },
       ::geteuid() == 0},
  };
  // With refusal as the only answer, a true result proves that no alert was needed.
  Press(host::IDS_DENY);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct Outcome {
      bool first, second;
      std::size_t shown;
    };
    const Outcome o = InOneSecond(
        [&](time_t now) {
          // Clears what the previous case or attempt left. A leftover link would make symlink
          // fail, or let the next Write go through it into the file it points to.
          std::filesystem::remove(Record());
          c.make(now);
        },
        [&] {
          // Cleared inside the check, so a repeated attempt does not count the dialogs of the one
          // before.
          shown_.clear();
          bool first = Prompt();
          // Braces evaluate from left to right, so the second prompt has run by the time the
          // dialogs are counted.
          return Outcome{first, Prompt(kSameLastEight), shown_.size()};
        });
    EXPECT_EQ(o.first, !c.asked);
    EXPECT_EQ(o.second, !c.asked);
    // A refusal stores nothing, so both prompts ask and the count is two.
    EXPECT_EQ(o.shown, c.asked ? 2u : 0u);
  }
}

// The permanent choice is kept as a zone entry, not as a session record, so it also covers
// kOtherSid, whose last eight characters differ.
TEST_F(Trust, AlwaysAllowAddsTheZoneEntryBracketedForIPv6) {
  Press(host::IDS_ALWAYS_ALLOW);
  CaptureLog log;
  EXPECT_TRUE(Prompt(kSid, u"fe80::1"));
  EXPECT_TRUE(log.Contains("0,,,, user asked to add to Trusted Sites list\n"));
  std::vector<std::string> patterns;
  q9zone::InternetSecurityManager m;
  m.GetZoneMappings(q9zone::URLZONE_TRUSTED, &patterns);
  EXPECT_EQ(patterns, std::vector<std::string>{"https://[fe80::1]"});
  EXPECT_TRUE(ServerWhiteList::isInTrustedSitesZone(u"[fe80::1]"));
  // A dialog shown from here on would go unanswered, so trust has to come from the zone entry.
  answer_ = nullptr;
  EXPECT_TRUE(Prompt(kOtherSid, u"fe80::1"));
  EXPECT_EQ(shown_.size(), 1u);
}

TEST_F(Trust, DenyCancelAndAnAlertThatCannotBeShownRefuse) {
  CaptureLog log;
  Press(host::IDS_DENY);
  EXPECT_FALSE(Prompt());
  Press(IDCANCEL);
  EXPECT_FALSE(Prompt());
  answer_ = nullptr;  // nobody answers: neither form of the alert can run
  EXPECT_FALSE(Prompt());
  // Cancelling and an alert that cannot run are logged and treated just like a pressed refusal.
  EXPECT_EQ(log.Count("0,,,, user denied access to this server\n"), 3);
  EXPECT_FALSE(std::filesystem::exists(Record()));
}

TEST_F(Trust, TheTaskDialogShowsTheNetworkAccessTextsAndDefaultsToTheRefusal) {
  answer_ = [](HWND dialog, int id) {
    // The ASSERT leaves only this callback, not the test; the dialog would then go unanswered and
    // Prompt would refuse.
    ASSERT_EQ(id, UTaskDialog::kTemplateId);
    char title[256] = {};
    GetWindowTextA(dialog, title, sizeof title);
    EXPECT_STREQ(title, "Security Alert");
    EXPECT_EQ(Text(dialog, UTaskDialog::kInstructionId),
              "The site 'gw.example.com' is attempting to run Network Access/Application Tunnels on your system.  "
              "This site is not on your Trusted Sites list.");
    EXPECT_EQ(Text(dialog, host::IDS_ALWAYS_ALLOW), ToUtf8String(host::loadStringFromResources(host::IDS_ALWAYS_ALLOW)));
    EXPECT_EQ(Text(dialog, host::IDS_ALLOW_SESSION), ToUtf8String(host::loadStringFromResources(host::IDS_ALLOW_SESSION)));
    EXPECT_EQ(Text(dialog, host::IDS_DENY), ToUtf8String(host::loadStringFromResources(host::IDS_DENY)));
    // The mask isolates the button type from the other style bits; the DEF type marks the button
    // that Enter presses.
    EXPECT_EQ(GetWindowLongPtrA(GetDlgItem(dialog, host::IDS_DENY), GWL_STYLE) & BS_TYPEMASK, BS_DEFCOMMANDLINK);
    EXPECT_EQ(GetWindowLongPtrA(GetDlgItem(dialog, host::IDS_ALWAYS_ALLOW), GWL_STYLE) & BS_TYPEMASK, BS_COMMANDLINK);
    EXPECT_NE(GetDlgItem(dialog, IDCANCEL), nullptr);
    q9dlg::ClickButton(dialog, IDCANCEL);
  };
  EXPECT_FALSE(Prompt());
}

// With task dialogs switched off the classic alert asks, the refusal checked first.
TEST_F(Trust, TheClassicAlertStartsOnTheRefusal) {
  HKEY k;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\Halbrook\\RemoteAccess", 0, nullptr, 0, KEY_WRITE, nullptr, &k,
                            nullptr),
            ERROR_SUCCESS);
  // Zero in the user's settings switches task dialogs off. It has to be written before the first
  // prompt.
  DWORD off = 0;
  RegSetValueExA(k, "UseTaskDialogs", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&off), 4);
  RegCloseKey(k);

  // The callback captures pick and server by reference, so the changes below apply to the next
  // dialog. Zero leaves the preselected choice as it is.
  int pick = 0;
  std::string server = "gw.example.com";
  answer_ = [&](HWND dialog, int id) {
    ASSERT_EQ(id, host::IDD_SERVER_NOT_TRUSTED);
    EXPECT_EQ(Text(dialog, host::IDC_ALERT_TEXT),
              "The site '" + server +
                  "' is attempting to run Network Access/Application Tunnels on your system.  This site is not on your Trusted Sites list.");
    EXPECT_EQ(Text(dialog, host::IDC_RADIO_ALWAYS), ToUtf8String(host::loadStringFromResources(host::IDS_ALWAYS_ALLOW)));
    EXPECT_EQ(Text(dialog, host::IDC_RADIO_SESSION), ToUtf8String(host::loadStringFromResources(host::IDS_ALLOW_SESSION)));
    EXPECT_EQ(Text(dialog, host::IDC_RADIO_DENY), ToUtf8String(host::loadStringFromResources(host::IDS_DENY)));
    EXPECT_EQ(IsDlgButtonChecked(dialog, host::IDC_RADIO_DENY), static_cast<UINT>(BST_CHECKED));
    EXPECT_EQ(IsDlgButtonChecked(dialog, host::IDC_RADIO_SESSION), static_cast<UINT>(BST_UNCHECKED));
    if (pick == host::IDC_ALERT_CANCEL) {
      q9dlg::ClickButton(dialog, host::IDC_ALERT_CANCEL);
      // Cancel already answers the dialog, so OK must not be pressed after it.
      return;
    }
    if (pick) q9dlg::ClickButton(dialog, pick);
    q9dlg::ClickButton(dialog, IDOK);
  };
  EXPECT_FALSE(Prompt());  // OK on the refusal
  pick = host::IDC_ALERT_CANCEL;
  EXPECT_FALSE(Prompt());
  pick = host::IDC_RADIO_SESSION;
  EXPECT_TRUE(Prompt());
  // The session choice leaves a record here just as it does in the task dialog.
  EXPECT_TRUE(std::filesystem::exists(Record()));
  pick = host::IDC_RADIO_ALWAYS;
  server = "gw2.example.com";
  EXPECT_TRUE(Prompt(kOtherSid, u"gw2.example.com"));
  EXPECT_TRUE(ServerWhiteList::isInTrustedSitesZone(u"gw2.example.com"));
  // Four prompts gave four classic alerts, and the task dialog never appeared.
  EXPECT_EQ(shown_, (std::vector<int>{host::IDD_SERVER_NOT_TRUSTED, host::IDD_SERVER_NOT_TRUSTED,
                                      host::IDD_SERVER_NOT_TRUSTED, host::IDD_SERVER_NOT_TRUSTED}));
}

// The user's answer holds even if it cannot be stored. The failed write is caught and logged, and
// Prompt still returns true.
TEST_F(Trust, ARecordThatCannotBeWrittenStillTrustsThisRun) {
  std::filesystem::create_directory(Record());  // a folder where the record would go
  Press(host::IDS_ALLOW_SESSION);
  CaptureLog log;
  EXPECT_TRUE(Prompt());
  EXPECT_TRUE(log.Contains("EXCEPTION caught: q9::security::ServerWhiteList::setTrustedForSession - EXCEPTION"));
}

}  // namespace
