// q9probe logview: the records of log files that pass a filter, as the log view copies them.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "LogParser.h"
#include "LogViewText.h"
#include "probe.h"

namespace {

// "YYYY-MM-DD HH:MM:SS[:mmm]" (or with "T" between, or "." before the milliseconds), UTC.
bool ParseWhen(const std::string& text, q9logview::SYSTEMTIME* t) {
  // The fields start unset except ms and the two separators; this is harmless because a scan that
  // fills fewer than seven of them returns before any is read. A time without milliseconds keeps
  // ms at 0.
  unsigned y, mo, d, h, mi, s, ms = 0;
  char sep = 0, msSep = 0;
  int n = std::sscanf(text.c_str(), "%4u-%2u-%2u%c%2u:%2u:%2u%c%3u", &y, &mo, &d, &sep, &h, &mi, &s, &msSep, &ms);
  // sscanf counts 7 fields for "2024-03-05 10:20:30" and 9 for "2024-03-05 10:20:30.250". A count
  // of 8 means a separator with no digits after it, as in "10:20:30.", and is refused.
  if (n < 7 || (sep != ' ' && sep != 'T') || (n >= 8 && msSep != ':' && msSep != '.') || n == 8) return false;
  *t = {static_cast<std::uint16_t>(y), static_cast<std::uint16_t>(mo), 0, static_cast<std::uint16_t>(d),
        static_cast<std::uint16_t>(h), static_cast<std::uint16_t>(mi), static_cast<std::uint16_t>(s),
        static_cast<std::uint16_t>(ms)};
  std::uint64_t ft = 0;
  // The converted value is dropped; only whether the fields convert decides the result.
  return q9logview::SystemTimeToFileTime(*t, &ft);
}

int LogView(const q9probe::Args& args) {
  const char* usage = "usage: logview FILE... [--exclude-level N] [--exclude-module M] [--text T] [--from T --to T]";
  CLogFilter filter;
  std::vector<std::string> files;
  // Without --from or --to these stay all zero and still go to SetTimeRange.
  q9logview::SYSTEMTIME from{}, to{};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool option = a.rfind("--", 0) == 0;
    // Each option takes a value, so one in last place fails here, and args[++i] below stays in
    // range.
    if (option && i + 1 >= args.size()) return q9probe::Fail(87, usage);
    if (a == "--exclude-level") {
      char* end = nullptr;
      long level = std::strtol(args[++i].c_str(), &end, 10);
      // "12x" leaves end at the x and is refused. An empty text leaves end on the terminator, so
      // it needs its own test.
      if (!end || *end || args[i].empty()) return q9probe::Fail(87, "the level must be a number");
      filter.AddLevel(static_cast<int>(level));
    } else if (a == "--exclude-module") {
      filter.AddModule(args[++i]);
    } else if (a == "--text") {
      filter.SetText(args[++i]);
    } else if (a == "--from" || a == "--to") {
      // The reference a still names the option after ++i has moved on to its value.
      if (!ParseWhen(args[++i], a == "--from" ? &from : &to))
        return q9probe::Fail(87, "a time is YYYY-MM-DD HH:MM:SS[:mmm] (UTC)");
    } else if (option) {
      return q9probe::Fail(87, usage);
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) return q9probe::Fail(87, usage);
  filter.SetTimeRange(from, to);
  CLogParser parser(&filter);
  if (!parser.Open(files)) return q9probe::Fail(1, "the reader could not start");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  // The count of passes is polled every 2 ms until the first one is complete, for ten minutes at
  // most; the steady clock keeps changes of the system time out of that limit.
  while (parser.CompletedPasses() < 1) {
    if (std::chrono::steady_clock::now() > deadline) return q9probe::Fail(1460, "the first read did not end");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The reading is stopped before the walk, so the count and the records are taken from a parser
  // no longer at work. A record that cannot be fetched is skipped.
  parser.StopThread();
  for (std::size_t i = 0; i < parser.GetRecordCount(); ++i) {
    const CLogRecord* r = nullptr;
    if (parser.GetLogRecord(i, &r)) std::printf("%s\n", q9logview::FormatRecordText(*r).c_str());
  }
  return 0;
}

}  // namespace

Q9PROBE_COMMAND("logview", "FILE... [--exclude-level N] [--exclude-module M] [--text T] [--from T --to T]", LogView);
