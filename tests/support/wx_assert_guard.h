// wxWidgets' assertions in the GUI test programs: each one is logged as in
// the programs (m_wxassert.h) and fails the test that meets it, since a
// program would have met it too (wx_assert_guard.cpp, linked into every GUI
// test by q9_test). A test that triggers one on purpose takes it here instead.
#pragma once

#include <string>
#include <vector>

namespace q9test {

// While it lives, the assertions met are kept in it and fail nothing.
class ExpectedWxAssertions {
 public:
  ExpectedWxAssertions();
  ~ExpectedWxAssertions();
  ExpectedWxAssertions(const ExpectedWxAssertions&) = delete;
  ExpectedWxAssertions& operator=(const ExpectedWxAssertions&) = delete;

  std::vector<std::string> Seen() const;
};

}  // namespace q9test
