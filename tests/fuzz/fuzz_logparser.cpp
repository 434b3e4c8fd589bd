// fuzz-deps: q9_logview
// Log files hold whatever their writers and the disk left there. Each line
// splits into fields inside the line, its numbers read as the C library's
// "%hu" reads them (also where the writer's own form is read straight); and
// the reader, given a file in two writes and then cut short, finds exactly
// the whole lines of the two writes, without a crash.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "LogParser.h"

namespace {

// The file the reader reads, removed when the fuzzer ends (a plain array, so
// that it outlives every object destroyed at exit).
char g_path[] = "/tmp/q9fuzzlog.XXXXXX";

std::string TempFile() {
  static bool made = [] {
    int fd = ::mkstemp(g_path);
    if (fd < 0) std::abort();
    ::close(fd);
    std::atexit([] { ::unlink(g_path); });
    return true;
  }();
  (void)made;
  return g_path;
}

void WriteFile(const std::string& path, const char* data, std::size_t n, bool append) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0600);
  if (fd < 0) std::abort();
  while (n) {
    ssize_t w = ::write(fd, data, n);
    if (w <= 0) std::abort();
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  ::close(fd);
}

void WaitForPass(const CLogParser& p, std::uint64_t after) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (p.CompletedPasses() < after) {
    if (std::chrono::steady_clock::now() > end) std::abort();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void CheckLine(const std::string& line, const std::string* path) {
  CLogRecord r(line, path, nullptr);
  const char* begin = line.data();
  const char* end = begin + line.size();
  for (int f = 1; f <= 10; ++f) {
    std::string_view v = r.GetField(f);
    if (!v.empty() && (v.data() < begin || v.data() + v.size() > end)) std::abort();
  }
  if (r.IsContinuation() && r.GetMessage() != line) std::abort();
  // A line is a normal one exactly when it begins with the date mask (also where the writer's form is read straight).
  if (r.IsContinuation() == CLogRecord::IsNormalLine(line)) std::abort();
  // The time read straight from the writer's form is the one the general reading gives.
  if (!r.IsContinuation()) {
    std::uint64_t expected = 0;
    q9logview::SYSTEMTIME t;
    if (CLogRecord::ParseTime(r.GetDate(), r.GetTime(), &t) && !q9logview::SystemTimeToFileTime(t, &expected)) expected = 0;
    if (r.SortTime() != expected) std::abort();
  }
  // The date and time as sscanf reads them.
  std::string date(r.GetDate()), time(r.GetTime());
  q9logview::SYSTEMTIME mine;
  bool ok = CLogRecord::ParseTime(date, time, &mine);
  unsigned short y, mo, d, h, mi, s, ms;
  bool libc = !date.empty() && !time.empty() && std::sscanf(date.c_str(), "%hu-%hu-%hu", &y, &mo, &d) == 3 &&
              std::sscanf(time.c_str(), "%hu:%hu:%hu:%hu", &h, &mi, &s, &ms) == 4;
  if (date.find('\0') != std::string::npos || time.find('\0') != std::string::npos) return;  // sscanf stops there
  if (ok != libc) std::abort();
  if (ok && (mine.wYear != y || mine.wMonth != mo || mine.wDay != d || mine.wHour != h || mine.wMinute != mi ||
             mine.wSecond != s || mine.wMilliseconds != ms))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::size_t cut = size > 1 ? data[0] % size : 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string path = TempFile();
  // Each line on its own.
  std::size_t lines = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) break;
    std::string line = text.substr(at, nl - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) {
      CheckLine(line, &path);
      ++lines;
    }
    at = nl + 1;
  }
  // The reader: two writes, then the file cut short.
  cut = std::min(cut, text.size());
  WriteFile(path, text.data(), cut, false);
  CLogFilter filter;
  CLogParser parser(&filter);
  parser.SetPollInterval(std::chrono::milliseconds(1));
  if (!parser.Open({path})) std::abort();
  WaitForPass(parser, 1);
  WriteFile(path, text.data() + cut, text.size() - cut, true);
  WaitForPass(parser, parser.CompletedPasses() + 2);
  if (parser.GetTotalCount() != lines) std::abort();
  WriteFile(path, text.data(), cut / 2, false);
  WaitForPass(parser, parser.CompletedPasses() + 2);
  if (parser.GetTotalCount() < lines) std::abort();
  for (std::size_t i = 0; i < parser.GetRecordCount(); ++i) {
    const CLogRecord* r = nullptr;
    if (!parser.GetLogRecord(i, &r) || !r) std::abort();
    (void)r->GetMessage();
  }
  return 0;
}
