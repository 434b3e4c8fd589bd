// UrlDecodeText beside Python's urllib on generated texts: every escape of two
// hexadecimal digits is one character of that value, everything else stays.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "m_wide.h"
#include "probe_run.h"
#include "temp_dir.h"

namespace {

// Checks UrlDecodeText against a Python script on 3000 random texts put together from whole,
// broken and raw escape pieces. Both directions travel as lines of hexadecimal UTF-8, so a decoded
// zero character or an empty text still fits on one line. Results are matched to inputs by their
// order alone.
std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(UrlDecodePeer, AgreesWithUrllibOnGeneratedTexts) {
  const std::vector<std::string> pieces = {"%", "%2", "%20", "%41", "%e9", "%C3%A9", "%zz", "%%", "%4G", "a", "Z",
                                           "0", "f", "&", "=", "?", "+", " ", "\xC3\xA9", "\xE2\x82\xAC", "%FF", "%00"};
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(47);
  std::vector<std::string> inputs;
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) s += pieces[rng() % pieces.size()];
    inputs.push_back(s);
  }
  q9test::TempDir dir;
  {
    // The inner block closes the stream, so the file is complete before the script reads it.
    std::ofstream f(dir / "in.txt");
    for (const auto& s : inputs) f << Hex(s) << "\n";
  }
  std::string out;
  ASSERT_EQ(q9test::RunCommand("python3 " + q9test::ShellQuote(Q9_URLDECODE_PEER) + " " + q9test::ShellQuote(dir / "in.txt"), &out), 0);
  std::istringstream lines(out);
  std::string expected;
  for (const auto& s : inputs) {
    ASSERT_TRUE(std::getline(lines, expected));
    EXPECT_EQ(Hex(ToUtf8String(UrlDecodeText(FromUtf8String(s)))), expected) << s;
  }
}

}  // namespace
