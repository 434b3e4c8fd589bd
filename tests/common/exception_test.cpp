/*
 * Checks how a UException turns its arguments into one log line and into its own fields, and how a
 * function ending in Q9_CATCH_BOUNDARY turns exceptions into return codes. An exception with a
 * message writes its line while it is constructed, so the CaptureLog has to exist first. The tests
 * then read log.lines, cut up by Fields where single parts matter, and Boundary throws a different
 * kind of exception for each mode.
 */
#include <gtest/gtest.h>

#include <string>

#include "capture_log.h"
#include "m_exception.h"

namespace {

// Splits a five-field line "L, F, N, FN, MSG\n" into its fields.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> f;
  std::size_t start = 0;
  // Cuts at the first four separators only, so the message may contain ", " itself, as in
  // "EXCEPTION - step failed, value".
  for (int i = 0; i < 4; ++i) {
    std::size_t comma = line.find(", ", start);
    f.push_back(line.substr(start, comma - start));
    start = comma + 2;
  }
  f.push_back(line.substr(start, line.size() - start - 1));
  return f;
}

TEST(UException, LocatedExceptionWritesItsLine) {
  CaptureLog log(1);  // written whatever the level
  UException e(-1, "/src/common/src/m_files.cpp", "UGetFileSize()", 830, "EXCEPTION - %s", "wrong parameter");
  ASSERT_EQ(log.lines.size(), 1u);
  // The path is cut to its last part with a backslash in front, and the code -1 puts no "(0x...)"
  // before the message.
  EXPECT_EQ(Fields(log.lines[0]),
            (std::vector<std::string>{"1", "\\m_files.cpp", "830", "UGetFileSize()", "EXCEPTION - wrong parameter"}));
  EXPECT_STREQ(e.m_pszFile, "\\m_files.cpp");
}

TEST(UException, CodeIsWrittenInHexInFront) {
  CaptureLog log;
  UException e(5, "m.cpp", "F()", 1, "EXCEPTION - %s", "denied");
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(Fields(log.lines[0])[4], "(0x5) EXCEPTION - denied");
  EXPECT_EQ(e.m_iCode, 5);
}

TEST(UException, FormatAloneHasEmptyLocation) {
  CaptureLog log;
  UException e("isInsideBrowser() - failed hr=%x", 0x80004005u);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], "1, , 0, , isInsideBrowser() - failed hr=80004005\n");
}

TEST(UException, LongMessagesAreCut) {
  CaptureLog log;
  std::string big(6000, 'm');
  UException e("%s", big.c_str());
  // Of 6000 characters the first 5119 are kept; the rest is dropped without an error.
  EXPECT_EQ(std::string(e.m_pszMessage), big.substr(0, 5119));
}

TEST(UException, NullFormatAndOverlongNames) {
  CaptureLog log;
  std::string longName(1001, 'f');
  UException e(-1, "x.cpp", longName.c_str(), 3, nullptr);
  // A name of 1001 characters is not shortened but left out, so code that reads m_pszFunction has
  // to expect null.
  EXPECT_EQ(e.m_pszFunction, nullptr);
  EXPECT_STREQ(e.m_pszMessage, "UException::UException(LPCTSTR lpszMsg, ...) - template parameter is NULL");
}

TEST(UException, SilentKindsAndAssignment) {
  CaptureLog log;
  UBreakException b;
  UException d;
  EXPECT_TRUE(log.lines.empty());
  UException e(7, "x.cpp", "F()", 9, "EXCEPTION - %s", "t");
  UException copy(e);
  EXPECT_STREQ(copy.m_pszFunction, "F()");
  EXPECT_EQ(copy.m_iLine, 9);
  copy = "plain";
  EXPECT_EQ(copy.m_iCode, -1);
  EXPECT_EQ(copy.m_iLine, 0);
  EXPECT_EQ(copy.m_pszFile, nullptr);
  EXPECT_EQ(copy.m_pszFunction, nullptr);
  EXPECT_STREQ(copy.m_pszMessage, "plain");
  EXPECT_EQ(log.lines.size(), 1u);  // copies and assignments write nothing
}

// A public boundary in the house style.
int Boundary(int mode) {
  int code = 0;
  try {
    if (mode == 0) Q9_THROW(-1, "UDemo::Work()", "step failed", "value");
    if (mode == 1) throw UBreakException();
    if (mode == 2) throw 42;
    return 0;
  }
  // The macro sets code to -1 for modes 0 and 2 but leaves it 0 for a UBreakException, which the
  // return then turns into 1.
  Q9_CATCH_BOUNDARY("UDemo::Work", "UDemo::Work - EXCEPTION", code)
  return code == 0 ? 1 : code;
}

TEST(CatchConvention, OneFailureLeavesTwoLines) {
  CaptureLog log(31);
  EXPECT_EQ(Boundary(0), -1);
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(Fields(log.lines[0])[3], "UDemo::Work()");
  EXPECT_EQ(Fields(log.lines[0])[4], "EXCEPTION - step failed, value");
  EXPECT_EQ(Fields(log.lines[1])[3], "UDemo::Work");
  EXPECT_EQ(Fields(log.lines[1])[4], "EXCEPTION caught: UDemo::Work - EXCEPTION");
  EXPECT_EQ(Fields(log.lines[1])[1], "\\exception_test.cpp");
}

TEST(CatchConvention, BreakIsQuietAndForeignExceptionsAreCaught) {
  CaptureLog log(31);
  EXPECT_EQ(Boundary(1), 1);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(Boundary(2), -1);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(Fields(log.lines[0])[4], "EXCEPTION caught: UDemo::Work - EXCEPTION");
}

}  // namespace
