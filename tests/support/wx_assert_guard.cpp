/*
 * Turns a wxWidgets assertion into a gtest failure unless an ExpectedWxAssertions is alive to
 * collect it. A static initialiser appends a listener, and when the test program starts that
 * listener routes the assertions to Met. Met and the collecting object share g_expected under
 * g_lock.
 */
#include "wx_assert_guard.h"

#include <gtest/gtest.h>

#include <mutex>

#include "m_wxassert.h"

namespace q9test {
namespace {

std::mutex g_lock;
std::vector<std::string>* g_expected = nullptr;  // while an ExpectedWxAssertions lives

void Met(const std::string& text) {
  {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_expected) {
      g_expected->push_back(text);
      return;
    }
  }
  // Reached with g_lock already released by the inner block, so gtest's reporting never runs under
  // it.
  ADD_FAILURE() << "a toolkit assertion, which a user would have met too: " << text;
}

// Before the environments start wxWidgets.
class Install : public ::testing::EmptyTestEventListener {
  void OnTestProgramStart(const ::testing::UnitTest&) override {
    q9log::RouteWxAssertions();
    q9log::WatchWxAssertions(&Met);
  }
};

[[maybe_unused]] const bool g_installed = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new Install);  // gtest owns it
  return true;
}();

}  // namespace

ExpectedWxAssertions::ExpectedWxAssertions() {
  std::lock_guard<std::mutex> g(g_lock);
  g_expected = new std::vector<std::string>();
}

ExpectedWxAssertions::~ExpectedWxAssertions() {
  std::lock_guard<std::mutex> g(g_lock);
  delete g_expected;
  g_expected = nullptr;
}

std::vector<std::string> ExpectedWxAssertions::Seen() const {
  std::lock_guard<std::mutex> g(g_lock);
  return g_expected ? *g_expected : std::vector<std::string>();
}

}  // namespace q9test
