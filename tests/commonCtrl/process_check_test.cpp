#include "ProcessCheck.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "capture_log.h"

namespace {

// The evaluator over a fixed list of names.
class FixedCheck : public CExpressionCheck {
 public:
  FixedCheck(std::initializer_list<const char*> names) : names_(names) {}
  bool GetItemsList() override {
    FreeItems();
    for (const char* n : names_) append(n);
    return ok_;
  }
  bool ok_ = true;

 private:
  std::vector<const char*> names_;
};

struct ExprCase {
  const char* expression;
  int expected;
};

class ExpressionTable : public ::testing::TestWithParam<ExprCase> {};

TEST_P(ExpressionTable, Evaluates) {
  FixedCheck check{"systemd", "NdisInstall.exe", "bash", "oracle.exe"};
  EXPECT_EQ(check.CheckExpression(GetParam().expression, nullptr), GetParam().expected) << GetParam().expression;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExpressionTable,
    ::testing::Values(ExprCase{"NdisInstall.exe", 1}, ExprCase{"ndisinstall.EXE", 1}, ExprCase{"missing.exe", 0},
                      ExprCase{"ndis*", 1}, ExprCase{"nd?sinstall.exe", 1}, ExprCase{"bash OR missing", 1},
                      ExprCase{"bash AND missing", 0}, ExprCase{"bash and systemd", 1},
                      ExprCase{"NOT (bash OR missing)", 0}, ExprCase{"NOT missing AND bash", 1},
                      // NOT a AND b is (NOT a) AND b, not NOT (a AND b)
                      ExprCase{"NOT bash AND missing", 0}, ExprCase{"missing AND bash OR systemd", 1},
                      ExprCase{"systemd OR bash AND missing", 1}, ExprCase{"(systemd OR bash) AND missing", 0},
                      ExprCase{"ORACLE.EXE", 1}, ExprCase{"not(missing)", 1}, ExprCase{"'NdisInstall.exe'", 1},
                      ExprCase{"\"a (b)\" OR bash", 1},
                      // not answerable
                      ExprCase{"bash systemd", -1}, ExprCase{"", -1}, ExprCase{"   ", -1}, ExprCase{"(bash", -1},
                      ExprCase{"bash)", -1}, ExprCase{"bash AND", -1}, ExprCase{"AND bash", -1},
                      ExprCase{"()", -1}, ExprCase{"bash NOT systemd", -1}));

TEST(ExpressionCheck, UnbalancedBracketsAreLoggedAsSyntaxErrors) {
  CaptureLog log;
  FixedCheck check{"bash"};
  EXPECT_EQ(check.CheckExpression("((bash)", nullptr), -1);
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_NE(log.lines[0].find("CExpressionCheck::CheckSyntax, Brackets do not match"), std::string::npos);
  EXPECT_NE(log.lines[1].find("CExpressionCheck::CheckExpression, Invalid syntax"), std::string::npos);
  EXPECT_FALSE(check.CheckSyntax(nullptr));
  // Brackets inside quotes still count.
  EXPECT_FALSE(check.CheckSyntax("'a(b' OR c"));
}

TEST(ExpressionCheck, TraceShowsEachOperandAndOperator) {
  FixedCheck check{"bash"};
  char* trace = nullptr;
  EXPECT_EQ(check.CheckExpression("bash", &trace), 1);
  ASSERT_NE(trace, nullptr);
  EXPECT_STREQ(trace, "BASH[T]");
  std::free(trace);

  EXPECT_EQ(check.CheckExpression("NOT (x or Bash)", &trace), 0);
  ASSERT_NE(trace, nullptr);
  EXPECT_STREQ(trace, " NOT (X[F] OR BASH[T])");
  std::free(trace);
}

TEST(ExpressionCheck, ParseErrorNamesCodeResultAndTrace) {
  CaptureLog log;
  FixedCheck check{"bash"};
  char* trace = nullptr;
  EXPECT_EQ(check.CheckExpression("bash x", &trace), -1);
  ASSERT_FALSE(log.lines.empty());
  EXPECT_NE(log.lines.back().find("Failed to evaluate expression (1, 1) - BASH[T]X[F]"), std::string::npos)
      << log.lines.back();
  std::free(trace);
}

TEST(ExpressionCheck, ListFailureIsNotAnswerable) {
  CaptureLog log;
  FixedCheck check{"bash"};
  check.ok_ = false;
  EXPECT_EQ(check.CheckExpression("bash", nullptr), -1);
  ASSERT_FALSE(log.lines.empty());
  EXPECT_NE(log.lines.back().find("Failed to get process list"), std::string::npos);
}

TEST(ExpressionCheck, NestingBeyondTheParseStackIsNotAnswerable) {
  FixedCheck check{"bash"};
  std::string deep = "bash OR ";
  for (int i = 0; i < 250; ++i) deep += "(";
  deep += "bash";
  for (int i = 0; i < 250; ++i) deep += ")";
  // The first operand is already true, but an unparsed text is no answer.
  EXPECT_EQ(check.CheckExpression(deep.c_str(), nullptr), -1);
  std::string fits;
  for (int i = 0; i < 100; ++i) fits += "(";
  fits += "bash";
  for (int i = 0; i < 100; ++i) fits += ")";
  EXPECT_EQ(check.CheckExpression(fits.c_str(), nullptr), 1);
}

TEST(ExpressionCheck, AppendGrowsAndKeepsEveryName) {
  FixedCheck check{};
  EXPECT_FALSE(check.append(""));
  EXPECT_FALSE(check.append(nullptr));
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) {
    names.push_back("program-number-" + std::to_string(i) + ".bin");
    ASSERT_TRUE(check.append(names.back().c_str()));
  }
  EXPECT_TRUE(check.MatchesItem("PROGRAM-NUMBER-0.BIN"));
  EXPECT_TRUE(check.MatchesItem("PROGRAM-NUMBER-299.BIN"));
  EXPECT_FALSE(check.MatchesItem("PROGRAM-NUMBER-300.BIN"));
}

// A real process whose program file is called NdisInstall.exe.
class NamedProcess {
 public:
  explicit NamedProcess(const std::string& name) {
    char tmpl[] = "/tmp/q9proccheck-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/" + name;
    std::filesystem::copy_file("/bin/sleep", path_);
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
    char* argv[] = {const_cast<char*>(path_.c_str()), const_cast<char*>("30"), nullptr};
    if (posix_spawn(&pid_, path_.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~NamedProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  bool started() const { return pid_ > 0; }

 private:
  std::string dir_, path_;
  pid_t pid_ = -1;
};

TEST(ProcessCheck, FindsARunningProgramByName) {
  CProcessCheck check;
  EXPECT_EQ(check.CheckExpression("NdisInstall.exe", nullptr), 0);
  {
    NamedProcess p("NdisInstall.exe");
    ASSERT_TRUE(p.started());
    EXPECT_EQ(check.CheckExpression("NdisInstall.exe", nullptr), 1);
    EXPECT_EQ(check.CheckExpression("ndisinstall.EXE", nullptr), 1);
    EXPECT_EQ(check.CheckExpression("NdisIns*", nullptr), 1);
    EXPECT_EQ(check.CheckExpression("NdisInstall.exe AND no-such-program", nullptr), 0);
  }
  EXPECT_EQ(check.CheckExpression("NdisInstall.exe", nullptr), 0);
}

}  // namespace
