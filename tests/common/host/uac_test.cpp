/*
 * Checks how integrity levels are sorted into classes, which level the running process gets and
 * logs, and how standard and limited accounts are told apart. Expected values depend on the
 * effective user: root counts as high and others as medium, so the account test goes further when
 * run as root. It asks about another account through a forked child, because a process that gives
 * up root cannot take it back.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "capture_log.h"
#include "m_uac_helpers.h"

namespace {

TEST(Integrity, LevelsFallIntoFourClasses) {
  struct {
    // Levels round down to their class, so 0x2100 gives 0x2000; 0 is raised to 0x1000 and 0x5000
    // is held at 0x4000.
    DWORD rid, expected;
  } table[] = {{0, 0x1000},      {0x1000, 0x1000}, {0x1fff, 0x1000}, {0x2000, 0x2000}, {0x2100, 0x2000},
               {0x3000, 0x3000}, {0x3fff, 0x3000}, {0x4000, 0x4000}, {0x5000, 0x4000}};
  for (auto& c : table) EXPECT_EQ(ClassifyIntegrityLevel(c.rid), c.expected) << std::hex << c.rid;
}

TEST(Integrity, CurrentProcessAndItsLogLine) {
  CaptureLog log(63);
  DWORD expected = ::geteuid() == 0 ? SECURITY_MANDATORY_HIGH_RID : SECURITY_MANDATORY_MEDIUM_RID;
  EXPECT_EQ(GetCurrentProcessIntegrityLevel(), expected);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find(expected == SECURITY_MANDATORY_HIGH_RID ? ", uGetProcessIntegrityLevel(), Running on high integrity level\n"
                                                                      : ", uGetProcessIntegrityLevel(), Running on medium integrity level\n"),
            std::string::npos)
      << log.lines[0];
}

TEST(Integrity, AProcessThatCannotBeExaminedIsLow) {
  CaptureLog log(63);
  EXPECT_EQ(uGetProcessIntegrityLevel(0x7ffffff0u), SECURITY_MANDATORY_LOW_RID);
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_NE(log.lines[0].find("2, "), std::string::npos);
  EXPECT_NE(log.lines[0].find("::uGetProcessIntegrityLevel, Failed to open process token, error, "), std::string::npos)
      << log.lines[0];
  EXPECT_NE(log.lines[1].find("Running on low integrity level"), std::string::npos);
}

// The answers for another account, taken in a child that becomes it.
int AsUser(uid_t uid, gid_t gid) {
  pid_t p = ::fork();
  if (p == 0) {
    // The group goes first: after setuid has dropped root, setgid would be refused. 90 cannot be
    // mistaken for an answer, which is at most 1 | 2 | 4 = 7.
    if (::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(90);
    int r = (GetCurrentProcessIntegrityLevel() == SECURITY_MANDATORY_MEDIUM_RID ? 1 : 0) |
            (IsStandardUser() ? 2 : 0) | (IsLimitedToken() ? 4 : 0);
    ::_exit(r);
  }
  int st = 0;
  ::waitpid(p, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(Integrity, AccountKinds) {
  if (::geteuid() != 0) {
    EXPECT_EQ(IsStandardUser(), !IsLimitedToken());
    GTEST_SKIP() << "the other accounts need root";
  }
  EXPECT_FALSE(IsStandardUser());  // an administrator with its rights
  EXPECT_FALSE(IsLimitedToken());
  EXPECT_EQ(AsUser(65534, 65534), 1 | 2);  // nobody: medium, a standard user
}

}  // namespace
