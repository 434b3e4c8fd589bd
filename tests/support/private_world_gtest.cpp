// The private folders' variables (private_world.h) as each test found them
// are put back after it, and as each suite found them after the suite: a
// test that sets one (or unsets it) and leaves it so does not send the tests
// after it in the same run to another folder, or to the machine's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "private_world.h"

namespace {

using Values = std::vector<std::optional<std::string>>;

Values Take() {
  Values values;
  for (const char* name : q9test::kPrivateWorldVariables) {
    const char* v = std::getenv(name);
    values.push_back(v ? std::optional<std::string>(v) : std::nullopt);
  }
  return values;
}

// Only what changed is written: a thread a test left running may still read
// the environment.
void PutBack(const Values& values) {
  std::size_t i = 0;
  for (const char* name : q9test::kPrivateWorldVariables) {
    const std::optional<std::string>& want = values[i++];
    const char* now = std::getenv(name);
    if (want && (!now || *want != now)) ::setenv(name, want->c_str(), 1);
    else if (!want && now) ::unsetenv(name);
  }
}

class KeepThePrivateWorld : public ::testing::EmptyTestEventListener {
  void OnTestSuiteStart(const ::testing::TestSuite&) override { suite_ = Take(); }
  void OnTestSuiteEnd(const ::testing::TestSuite&) override { PutBack(suite_); }
  void OnTestStart(const ::testing::TestInfo&) override { test_ = Take(); }
  void OnTestEnd(const ::testing::TestInfo&) override { PutBack(test_); }

  Values suite_, test_;
};

[[maybe_unused]] const bool kKept = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new KeepThePrivateWorld);
  return true;
}();

}  // namespace
