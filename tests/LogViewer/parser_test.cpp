// The log reader on real files: order, growth, unfinished lines, rotation,
// filtering on the worker, large reads split among threads, and stopping.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "LogParser.h"
#include "LogViewText.h"
#include "temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void Append(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::app);
  f << text;
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string Line(int second, const char* module, const char* message, int ms = 0) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "2024-05-06,%2d:%02d:%02d:%03d, 100,200,%s, 48, \\a.cpp, 1, A::B, %s\r\n", 10,
                second / 60, second % 60, ms, module, message);
  return buf;
}

class Recorder : public CLogParser::CallbackIface {
 public:
  void OnRecordsAdded(std::size_t count) override {
    std::lock_guard<std::mutex> g(lock);
    counts.push_back(count);
  }
  void OnProgress(int percent) override {
    std::lock_guard<std::mutex> g(lock);
    progress.push_back(percent);
  }
  std::vector<int> Progress() {
    std::lock_guard<std::mutex> g(lock);
    return progress;
  }
  std::mutex lock;
  std::vector<std::size_t> counts;
  std::vector<int> progress;
};

// The messages of the filtered records, in order.
std::vector<std::string> Messages(const CLogParser& p) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < p.GetRecordCount(); ++i) {
    const CLogRecord* r = nullptr;
    if (p.GetLogRecord(i, &r)) out.emplace_back(r->GetMessage());
  }
  return out;
}

// Waits for a read pass that began after the call.
bool NextPass(const CLogParser& p) {
  std::uint64_t n = p.CompletedPasses();
  return WaitFor([&] { return p.CompletedPasses() >= n + 2; });
}

TEST(LogParser, RecordsOfSeveralFilesInterleaveByTimeAndGrow) {
  q9test::TempDir dir;
  std::string a = dir / "logterminal.txt", b = dir / "q9NAHost.txt";
  Write(a, Line(1, "Q9PROBE", "a1") + Line(3, "Q9PROBE", "a3") + "\r\n" + "  a3 continued\r\n");
  Write(b, Line(2, "Q9NAHOST", "b2") + "b2 continued\n" + Line(4, "Q9NAHOST", "b4"));
  CLogFilter filter;
  Recorder rec;
  CLogParser parser(&filter, &rec);
  ASSERT_FALSE(parser.Open({}));
  ASSERT_TRUE(parser.Open({a, b}));
  ASSERT_TRUE(WaitFor([&] { return parser.GetRecordCount() == 6; }));
  EXPECT_EQ(Messages(parser), (std::vector<std::string>{"a1", "b2", "b2 continued", "a3", "  a3 continued", "b4"}));
  // Each continuation takes the fields of the last line of its own file, although the other file was read after it.
  const CLogRecord* r = nullptr;
  ASSERT_TRUE(parser.GetLogRecord(2, &r));
  EXPECT_EQ(r->GetModule(), "Q9NAHOST");
  ASSERT_TRUE(parser.GetLogRecord(4, &r));
  EXPECT_EQ(r->GetModule(), "Q9PROBE");
  EXPECT_EQ(r->GetFile(), a);
  std::vector<std::string> modules;
  ASSERT_TRUE(parser.GetModules(&modules));
  EXPECT_EQ(modules, (std::vector<std::string>{"Q9NAHOST", "Q9PROBE"}));
  q9logview::SYSTEMTIME first, last;
  ASSERT_TRUE(parser.GetTimeRange(&first, &last));
  EXPECT_EQ(first.wSecond, 1);
  EXPECT_EQ(last.wSecond, 4);
  EXPECT_FALSE(parser.GetLogRecord(6, &r));  // exactly the count
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(rec.Progress().back(), 100);

  // Growth: a later record with the same time as a kept one goes after it.
  Append(b, Line(3, "Q9NAHOST", "b3 same time as a3") + Line(5, "Q9NAHOST", "b5"));
  ASSERT_TRUE(WaitFor([&] { return parser.GetRecordCount() == 8; }));
  EXPECT_EQ(Messages(parser), (std::vector<std::string>{"a1", "b2", "b2 continued", "a3", "  a3 continued",
                                                        "b3 same time as a3", "b4", "b5"}));
  // A pass over files that did not change reports nothing.
  std::size_t reports = rec.Progress().size() + rec.counts.size();
  ASSERT_TRUE(NextPass(parser));
  EXPECT_EQ(rec.Progress().size() + rec.counts.size(), reports);
}

TEST(LogParser, ALineWrittenInTwoPartsIsOneRecord) {
  q9test::TempDir dir;
  std::string a = dir / "logterminal.txt";
  std::string whole = Line(1, "M", "written in two parts");
  Write(a, Line(0, "M", "first") + whole.substr(0, 30));
  CLogFilter filter;
  CLogParser parser(&filter);
  ASSERT_TRUE(parser.Open({a}));
  ASSERT_TRUE(WaitFor([&] { return parser.GetRecordCount() == 1; }));
  ASSERT_TRUE(NextPass(parser));
  EXPECT_EQ(parser.GetRecordCount(), 1u);
  Append(a, whole.substr(30));
  ASSERT_TRUE(WaitFor([&] { return parser.GetRecordCount() == 2; }));
  ASSERT_TRUE(NextPass(parser));
  EXPECT_EQ(Messages(parser), (std::vector<std::string>{"first", "written in two parts"}));
}

TEST(LogParser, ARotatedOrShortenedFileIsReadAgainFromItsStart) {
  q9test::TempDir dir;
  std::string a = dir / "logterminal.txt";
  Write(a, Line(1, "M", "before rotation 1") + Line(2, "M", "before rotation 2"));
  CLogFilter filter;
  CLogParser parser(&filter);
  ASSERT_TRUE(parser.Open({a}));
  ASSERT_TRUE(WaitFor([&] { return parser.GetRecordCount() == 2; }));
  // Emptied and written again past the old length before the next pass.
  Write(a, Line(3, "M", "after rotation, a longer first line than before") + Line(4, "M", "after 2") +
               Line(5, "M", "after 3"));
  ASSERT_TRUE(WaitFor([&] { return parser.GetRecordCount() == 5; }));
  // Shorter than what was read.
  Write(a, Line(6, "M", "short"));
  ASSERT_TRUE(WaitFor([&] { return parser.GetRecordCount() == 6; }));
  // Replaced by another file under the same name.
  std::string other = dir / "new.txt";
  Write(other, Line(7, "M", "replaced, and long enough to pass the old length of the file"));
  ASSERT_EQ(::rename(other.c_str(), a.c_str()), 0);
  ASSERT_TRUE(WaitFor([&] { return parser.GetRecordCount() == 7; }));
  EXPECT_EQ(Messages(parser),
            (std::vector<std::string>{"before rotation 1", "before rotation 2", "after rotation, a longer first line than before",
                                      "after 2", "after 3", "short",
                                      "replaced, and long enough to pass the old length of the file"}));
}

TEST(LogParser, TheWorkerAppliesFilterChangesAndEmptyLinesMakeNoRecord) {
  q9test::TempDir dir;
  std::string a = dir / "logterminal.txt", missing = dir / "missing.txt";
  Write(a, Line(1, "ONE", "x1") + "\r\n\n" + Line(2, "TWO", "x2 of two") + Line(3, "ONE", "x3"));
  CLogFilter filter;
  filter.AddModule("TWO");
  Recorder rec;
  CLogParser parser(&filter, &rec);
  ASSERT_TRUE(parser.Open({missing, a}));
  ASSERT_TRUE(WaitFor([&] { return parser.GetTotalCount() == 3; }));
  EXPECT_EQ(Messages(parser), (std::vector<std::string>{"x1", "x3"}));
  filter.RemoveModule("TWO");
  // The text is looked for in the file's path too: one with a space, which the
  // folder's random name never holds.
  filter.SetText("X2 OF");
  parser.Refilter();
  ASSERT_TRUE(WaitFor([&] { return Messages(parser) == std::vector<std::string>{"x2 of two"}; }))
      << testing::PrintToString(Messages(parser)) << " in " << dir.path();
  // The missing file is skipped; the first pass still ended the loading.
  EXPECT_EQ(rec.Progress().back(), 100);
  Write(missing, Line(0, "ZERO", "x0 now there"));
  filter.SetText("");
  parser.Refilter();
  ASSERT_TRUE(WaitFor([&] { return parser.GetRecordCount() == 4; }));
  EXPECT_EQ(Messages(parser).front(), "x0 now there");
  parser.Reset();
  EXPECT_EQ(parser.GetTotalCount(), 0u);
  EXPECT_EQ(rec.counts.back(), 0u);
  // Open again: everything from the start.
  ASSERT_TRUE(parser.Open({a}));
  ASSERT_TRUE(WaitFor([&] { return parser.GetRecordCount() == 3; }));
}

// What each pass reads is filtered as the filter stood when the pass began;
// a later refilter applies the filter as it stands to everything.
TEST(LogParser, EachPassFiltersWhatItReadsAsTheFilterStood) {
  q9test::TempDir dir;
  std::string a = dir / "a.txt";
  Write(a, Line(1, "ONE", "a1") + Line(2, "TWO", "a2"));
  CLogFilter filter;
  CLogParser parser(&filter);
  parser.SetPollInterval(std::chrono::milliseconds(20));
  ASSERT_TRUE(parser.Open({a}));
  ASSERT_TRUE(WaitFor([&] { return parser.GetTotalCount() == 2; }));
  using V = std::vector<std::string>;
  EXPECT_EQ(Messages(parser), (V{"a1", "a2"}));
  filter.AddModule("TWO");
  ASSERT_TRUE(NextPass(parser));  // the passes from now on see the change
  Append(a, Line(3, "ONE", "b3") + Line(4, "TWO", "b4"));
  ASSERT_TRUE(WaitFor([&] { return parser.GetTotalCount() == 4; }));
  EXPECT_EQ(Messages(parser), (V{"a1", "a2", "b3"}));
  filter.RemoveModule("TWO");
  ASSERT_TRUE(NextPass(parser));
  Append(a, Line(5, "ONE", "c5") + Line(6, "TWO", "c6"));
  ASSERT_TRUE(WaitFor([&] { return parser.GetTotalCount() == 6; }));
  EXPECT_EQ(Messages(parser), (V{"a1", "a2", "b3", "c5", "c6"}));
  parser.Refilter();
  ASSERT_TRUE(WaitFor([&] { return parser.GetRecordCount() == 6; }));
  filter.AddModule("ONE");
  parser.Refilter();
  ASSERT_TRUE(WaitFor([&] { return Messages(parser) == V{"a2", "b4", "c6"}; }));
  filter.RemoveModule("ONE");
  parser.Refilter();
  ASSERT_TRUE(WaitFor([&] { return parser.GetRecordCount() == 6; }));
  Append(a, Line(7, "TWO", "d7"));
  ASSERT_TRUE(WaitFor([&] { return parser.GetRecordCount() == 7; }));
  EXPECT_EQ(Messages(parser), (V{"a1", "a2", "b3", "b4", "c5", "c6", "d7"}));
}

TEST(LogParser, AnEmptyLastFileStillEndsTheLoading) {
  q9test::TempDir dir;
  std::string a = dir / "a.txt", empty = dir / "empty.txt";
  Write(a, Line(1, "M", "one"));
  Write(empty, "");
  CLogFilter filter;
  Recorder rec;
  CLogParser parser(&filter, &rec);
  ASSERT_TRUE(parser.Open({a, empty}));
  ASSERT_TRUE(WaitFor([&] { return !rec.Progress().empty() && rec.Progress().back() == 100; }));
  std::vector<int> p = rec.Progress();
  EXPECT_EQ(p.front(), 50);  // the first of two files read to its end
}

// Lines of random lengths (some very long, some without a date) over more
// than the size that is split among threads: the records are those of a plain
// reading, line by line.
TEST(LogParser, LargeReadsSplitAmongThreadsGiveTheSameRecords) {
  q9test::TempDir dir;
  std::string a = dir / "big.txt";
  std::mt19937 rng(7);
  std::string text;
  std::vector<std::string> lines;
  int n = 0;
  while (text.size() < (20u << 20)) {
    std::string line;
    int kind = static_cast<int>(rng() % 100);
    if (kind < 3) {
      line = "   continuation " + std::to_string(n) + std::string(rng() % 300, 'c');
    } else if (kind == 3) {
      line = "huge " + std::to_string(n) + std::string(3u << 20, 'h');  // longer than a read step
    } else {
      int s = n / 50;
      line = Line(s % 3600, kind % 2 ? "ODD" : "EVEN", ("m" + std::to_string(n) + std::string(rng() % 200, 'x')).c_str(),
                  static_cast<int>(rng() % 1000));
      line.resize(line.size() - 2);
    }
    lines.push_back(line);
    text += line + (kind % 5 ? "\r\n" : "\n");
    ++n;
  }
  text += "2024-05-06,unfinished";
  Write(a, text);
  CLogFilter filter;
  CLogParser parser(&filter);
  ASSERT_TRUE(parser.Open({a}));
  ASSERT_TRUE(WaitFor([&] { return parser.GetTotalCount() == lines.size(); }, std::chrono::seconds(60)));
  // The reference: each line parsed in file order, continuations after the last normal line.
  std::vector<CLogRecord> ref;
  ref.reserve(lines.size());
  const CLogRecord* normal = nullptr;
  for (const std::string& l : lines) {
    ref.emplace_back(l, &a, normal);
    if (!ref.back().IsContinuation()) normal = &ref.back();
  }
  std::vector<const CLogRecord*> order;
  for (const CLogRecord& x : ref) order.push_back(&x);
  std::stable_sort(order.begin(), order.end(),
                   [](const CLogRecord* x, const CLogRecord* y) { return x->SortTime() < y->SortTime(); });
  ASSERT_EQ(parser.GetRecordCount(), ref.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    const CLogRecord* r = nullptr;
    ASSERT_TRUE(parser.GetLogRecord(i, &r));
    ASSERT_EQ(r->GetMessage(), order[i]->GetMessage()) << i;
    ASSERT_EQ(r->GetModule(), order[i]->GetModule()) << i;
    ASSERT_EQ(r->SortTime(), order[i]->SortTime()) << i;
  }
  // The unfinished line is read once it is finished.
  Append(a, ":00:00:000, 1,2,LAST, 1, f, 1, g, finished\n");
  ASSERT_TRUE(WaitFor([&] { return parser.GetTotalCount() == lines.size() + 1; }));
}

// A large first read shows the files' ends (filtered, in order) before the
// rest, then starts the list over with every record.
TEST(LogParser, ALargeFirstReadShowsTheEndsFirst) {
  q9test::TempDir dir;
  std::string a = dir / "a.txt", b = dir / "b.txt";
  // Two files of 18 MB whose times interleave; every third line has level 80.
  int lines = 0, passing = 0;
  for (const std::string& path : {a, b}) {
    bool second = path == b;
    std::string text;
    for (int n = 0; text.size() < (18u << 20); ++n) {
      long ms = 2L * n + (second ? 1 : 0);
      char buf[160];
      std::snprintf(buf, sizeof buf, "2024-05-06,%2ld:%02ld:%02ld:%03ld, 100,200,%s, %d, \\a.cpp, 1, A::B, %s%d padding\r\n",
                    10 + ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000, second ? "B" : "A", n % 3 ? 48 : 80,
                    second ? "b" : "a", n);
      text += buf;
      ++lines;
      if (n % 3) ++passing;
    }
    Write(path, text);
  }
  struct Notices : CLogParser::CallbackIface {
    void OnRecordsAdded(std::size_t count) override {
      std::lock_guard<std::mutex> g(lock);
      counts.push_back(count);
      if (count && firstShown.empty()) firstShown = Messages(*parser);
    }
    void OnProgress(int) override {}
    std::mutex lock;
    std::vector<std::size_t> counts;
    std::vector<std::string> firstShown;
    const CLogParser* parser = nullptr;
  } notices;
  CLogFilter filter;
  filter.AddLevel(80);
  CLogParser parser(&filter, &notices);
  notices.parser = &parser;
  ASSERT_TRUE(parser.Open({a, b}));
  ASSERT_TRUE(WaitFor([&] { return parser.CompletedPasses() >= 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(parser.GetTotalCount(), static_cast<std::size_t>(lines));
  std::vector<std::string> all = Messages(parser);
  std::lock_guard<std::mutex> g(notices.lock);
  // Shown first: a few records of both files' ends, the last of them the last of all.
  ASSERT_FALSE(notices.firstShown.empty());
  EXPECT_LT(notices.firstShown.size(), all.size() / 10);
  EXPECT_EQ(notices.firstShown.back(), all.back());
  // In the order of the whole list and passing the filter.
  auto at = all.begin();
  for (const std::string& m : notices.firstShown) {
    at = std::find(at, all.end(), m);
    ASSERT_NE(at, all.end()) << m;
  }
  // The notices: emptied (Open), the ends, emptied again, everything.
  std::vector<std::size_t> shown;
  for (std::size_t c : notices.counts)
    if (c || !shown.empty()) shown.push_back(c);
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0], notices.firstShown.size());
  EXPECT_EQ(shown[1], 0u);
  EXPECT_EQ(shown[2], all.size());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(passing));
}

// The owner's thread stops the worker while the worker waits for that thread
// to take a synchronous notice: the wait delivers it, so nothing freezes.
TEST(LogParser, StoppingDeliversTheWorkersSynchronousNotice) {
  q9test::TempDir dir;
  std::string a = dir / "a.txt";
  Write(a, Line(1, "M", "one"));
  struct OwnerThread : CLogParser::CallbackIface {
    std::mutex lock;
    std::condition_variable cond;
    std::deque<std::function<void()>> tasks;
    std::atomic<bool> blockedOnce{false};
    std::thread::id owner = std::this_thread::get_id();
    std::atomic<int> delivered{0};
    // Runs a task on the owner's thread and waits for it, as a window's synchronous message does.
    void OnRecordsAdded(std::size_t count) override {
      if (count != 0 || std::this_thread::get_id() == owner) return;
      std::unique_lock<std::mutex> g(lock);
      bool done = false;
      tasks.push_back([&] {
        ++delivered;
        done = true;
      });
      blockedOnce = true;
      cond.wait(g, [&] { return done; });
    }
    void OnProgress(int) override {}
    void Pump() {
      std::unique_lock<std::mutex> g(lock);
      while (!tasks.empty()) {
        tasks.front()();
        tasks.pop_front();
      }
      cond.notify_all();
    }
  } ownerSide;
  CLogFilter filter;
  CLogParser parser(&filter, &ownerSide);
  parser.SetWaitPump([&] { ownerSide.Pump(); });
  ASSERT_TRUE(parser.Open({a}));
  ASSERT_TRUE(WaitFor([&] { return parser.GetRecordCount() == 1; }));
  parser.Refilter();
  ASSERT_TRUE(WaitFor([&] { return ownerSide.blockedOnce.load(); }));
  auto start = Clock::now();
  parser.Reset();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(ownerSide.delivered.load(), 1);
}

}  // namespace
