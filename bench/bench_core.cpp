// The string class and the placeholder formatter beside std::string and snprintf.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "m_log.h"
#include "m_strings.h"

namespace {

// Times CString and UArgFormatter against std::string and snprintf at copying, appending,
// formatting and composing a message, then times one whole log line that has no peer. Functions
// doing the same job use the same input text, so their times can be compared. Each result object
// is created inside the timed loop, which puts its construction and destruction in the figure, and
// DoNotOptimize on the result keeps the compiler from dropping the work.
const char* const kText64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

void BM_CString_Copy64(benchmark::State& state) {
  CString source(kText64);
  for (auto _ : state) {
    CString copy(source);
    benchmark::DoNotOptimize(copy.GetString());
  }
}
BENCHMARK(BM_CString_Copy64);

void BM_StdString_Copy64(benchmark::State& state) {
  std::string source(kText64);
  for (auto _ : state) {
    std::string copy(source);
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_StdString_Copy64);

// Builds a 64-byte text from eight appends of 8 bytes.
void BM_CString_Append(benchmark::State& state) {
  for (auto _ : state) {
    // Starts empty with nothing reserved, so the growth up to 64 characters is timed too.
    CString s;
    for (int i = 0; i < 8; ++i) s += "abcdefgh";
    benchmark::DoNotOptimize(s.GetString());
  }
}
BENCHMARK(BM_CString_Append);

void BM_StdString_Append(benchmark::State& state) {
  for (auto _ : state) {
    std::string s;
    for (int i = 0; i < 8; ++i) s += "abcdefgh";
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_StdString_Append);

void BM_CString_Format(benchmark::State& state) {
  for (auto _ : state) {
    CString s;
    s.Format("%s:%d (%s) %u", "gateway.example", 443, "connect", 12345u);
    benchmark::DoNotOptimize(s.GetString());
  }
}
BENCHMARK(BM_CString_Format);

// The same text into a heap string: the work Format does.
void BM_Snprintf_ToString(benchmark::State& state) {
  for (auto _ : state) {
    char buf[128];
    // When nothing is cut off, snprintf returns the text's length, here 35 for
    // "gateway.example:443 (connect) 12345", so n can serve as the string's length. A text of 128
    // characters or more would give an n past the end of buf.
    int n = std::snprintf(buf, sizeof buf, "%s:%d (%s) %u", "gateway.example", 443, "connect", 12345u);
    std::string s(buf, static_cast<std::size_t>(n));
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_Snprintf_ToString);

// snprintf alone into a stack buffer (no owned result): the floor.
void BM_Snprintf_StackOnly(benchmark::State& state) {
  for (auto _ : state) {
    char buf[128];
    int n = std::snprintf(buf, sizeof buf, "%s:%d (%s) %u", "gateway.example", 443, "connect", 12345u);
    benchmark::DoNotOptimize(n);
    // Passed as well as n, because the compiler could otherwise discard the characters and keep
    // just the count.
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_Snprintf_StackOnly);

// A typical log message: pattern with three placeholders.
void BM_UArgFormatter_Message(benchmark::State& state) {
  CString host("gateway.example");
  for (auto _ : state) {
    UArgFormatter f("Connecting to %1 port %2 (%3)", true);
    f.arg(host).arg(443).arg("direct");
    benchmark::DoNotOptimize(f.str().GetString());
  }
}
BENCHMARK(BM_UArgFormatter_Message);

void BM_StdString_Message(benchmark::State& state) {
  std::string host("gateway.example");
  for (auto _ : state) {
    // Evaluated left to right: the first + yields a std::string, so the later ones append to a
    // string and never try to add two literals.
    std::string s = "Connecting to " + host + " port " + std::to_string(443) + " (" + "direct" + ")";
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_StdString_Message);

void BM_Snprintf_Message(benchmark::State& state) {
  std::string host("gateway.example");
  for (auto _ : state) {
    char buf[128];
    int n = std::snprintf(buf, sizeof buf, "Connecting to %s port %d (%s)", host.c_str(), 443, "direct");
    std::string s(buf, static_cast<std::size_t>(n));
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_Snprintf_Message);

// A whole detailed log line: message, then the five-field line.
void BM_FormatLogLine(benchmark::State& state) {
  for (auto _ : state) {
    // The message has to be complete first, as its text is the last argument of FormatLogLine.
    UArgFormatter m("%1, %2", true);
    m.arg("Connected").arg("gateway.example");
    UArgFormatter line = FormatLogLine(48, "\\m_socket.cpp", 120, "USocket::connect()", m.str());
    benchmark::DoNotOptimize(line.str().GetString());
  }
}
BENCHMARK(BM_FormatLogLine);

}  // namespace

BENCHMARK_MAIN();
