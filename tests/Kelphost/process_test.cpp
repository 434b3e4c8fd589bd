// The host's process helpers: the process list and program files, matching
// paths, the instance count, the hand-over of the launch text on standard
// input, and reading it back.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "InputParams.h"
#include "Process.h"
#include "m_exception.h"
#include "m_wide.h"
#include "process/process.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace sys = q9::system;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WaitForFile(const std::string& path, std::chrono::seconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(HostProcess, EveryProcessIsListedWithItsProgram) {
  auto list = sys::getAllProcesses();
  bool self = false;
  for (const auto& e : list) {
    EXPECT_NE(e.pid, 0u);
    if (e.pid == static_cast<std::uint32_t>(::getpid())) self = true;
  }
  EXPECT_TRUE(self);
  EXPECT_EQ(ToUtf8String(sys::getProcessNameByID(static_cast<std::uint32_t>(::getpid()))),
            std::filesystem::read_symlink("/proc/self/exe").string());
  // A process that is gone has no program to read.
  EXPECT_EQ(ToUtf8String(sys::getProcessNameByID(0x7FFFFFF0u)), "<unknown>");
}

TEST(HostProcess, PathsMatchWhateverTheCaseAndTheSeparator) {
  sys::ProcessEntry entry;
  entry.pid = 1;
  entry.path = u"/opt/Q9/bin/q9vpn";
  sys::ProcessMatcher m;
  for (const char16_t* same : {u"/opt/Q9/bin/q9vpn", u"/OPT/q9/BIN/Q9VPN", u"\\opt\\Q9\\bin\\q9vpn"}) {
    m.pattern = same;
    EXPECT_TRUE(sys::matchProcess(m, entry)) << ToUtf8String(CStringW(same));
  }
  for (const char16_t* other : {u"/opt/Q9/bin/q9vpn2", u"/opt/Q9/bin/q9vp", u"q9vpn"}) {
    m.pattern = other;
    EXPECT_FALSE(sys::matchProcess(m, entry)) << ToUtf8String(CStringW(other));
  }
  m.pattern = u"q9vpn";
  m.fileNameOnly = true;
  EXPECT_TRUE(sys::matchProcess(m, entry));
  m.method = q9::system::kMatchWildcard;
  m.pattern = u"q9*";
  EXPECT_TRUE(sys::matchProcess(m, entry));
  m.method = 3;
  EXPECT_THROW(sys::matchProcess(m, entry), std::runtime_error);
  entry.path = u"<unknown>";
  m.method = q9::system::kMatchWildcard;
  m.pattern = u"*";
  EXPECT_FALSE(sys::matchProcess(m, entry));
}

TEST(HostProcess, InstancesOfOneProgramFileAreCounted) {
  q9test::TempDir dir;
  std::string copy = dir / "My Sleeper";
  std::filesystem::copy_file("/bin/sleep", copy);
  EXPECT_EQ(sys::countInstances(FromUtf8String(copy)), 0);
  std::vector<q9proc::Process> running(3);
  for (auto& p : running) ASSERT_EQ(p.Start({copy, "30"}), 0);
  // The count sees each process once it runs the copied program.
  int count = 0;
  auto end = std::chrono::steady_clock::now() + 10s;
  while ((count = sys::countInstances(FromUtf8String(copy))) < 3 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(count, 3);
  // The program file replaced while they run: they still count.
  std::filesystem::remove(copy);
  std::filesystem::copy_file("/bin/sleep", copy);
  EXPECT_EQ(sys::countInstances(FromUtf8String(copy)), 3);
  for (auto& p : running) {
    p.Signal(SIGTERM);
    p.Wait(10s);
  }
}

TEST(HostProcess, TextReachesTheChildOnItsInputAndNothingElseHoldsThePipe) {
  q9test::TempDir dir;
  // A program whose path has a blank; it copies its input and lists its descriptors.
  std::string program = dir / "second instance";
  std::string out = dir / "input", fds = dir / "fds", done = dir / "done";
  {
    std::ofstream f(program);
    f << "#!/bin/sh\ncat > '" << out << "'\nls -l /proc/$$/fd > '" << fds << "'\ntouch '" << done << "'\n";
  }
  ::chmod(program.c_str(), 0755);
  std::string text = "q9-vpn://gw?resourcename=caf\xC3\xA9\xE2\x82\xAC&x=\xF0\x9F\x98\x80";
  sys::startProcessWithParamsToSTDIN(FromUtf8String(program), FromUtf8String(text));
  // cat ends only when no write end is left open, its own included.
  ASSERT_TRUE(WaitForFile(done));
  EXPECT_EQ(ReadFile(out), text);
  // Its only pipe is its input, open for reading (a write end shows as "l-wx").
  std::istringstream listing(ReadFile(fds));
  int pipes = 0;
  for (std::string line; std::getline(listing, line);) {
    if (line.find("pipe:") == std::string::npos) continue;
    ++pipes;
    EXPECT_EQ(line.compare(0, 4, "lr-x"), 0) << ReadFile(fds);
  }
  EXPECT_EQ(pipes, 1);
}

TEST(HostProcess, TheLongestLaunchTextFitsThePipe) {
  q9test::TempDir dir;
  std::string program = dir / "reader", out = dir / "input", done = dir / "done";
  {
    std::ofstream f(program);
    // The reader waits a little before reading: the whole text is in the pipe before.
    f << "#!/bin/sh\nsleep 0.2\ncat > '" << out << "'\ntouch '" << done << "'\n";
  }
  ::chmod(program.c_str(), 0755);
  std::string text;
  for (int i = 0; i < q9::kMaxLaunchText / 2; ++i) text += "\xF0\x9F\x98\x80";  // 10,240 units, 4 bytes a pair
  sys::startProcessWithParamsToSTDIN(FromUtf8String(program), FromUtf8String(text));
  ASSERT_TRUE(WaitForFile(done));
  EXPECT_EQ(ReadFile(out), text);
  // A program that cannot be started.
  EXPECT_THROW(sys::startProcessWithParamsToSTDIN(FromUtf8String(dir / "missing"), u"x"), UException);
}

CStringW ReadFrom(const std::string& input) {
  ::signal(SIGPIPE, SIG_IGN);  // the reader may stop before the writer is done
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < input.size()) {
      ssize_t n = ::write(fds[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  CStringW text = sys::ReadParametersFromStdin(fds[0]);
  ::close(fds[0]);
  writer.join();
  return text;
}

TEST(HostProcess, ReadingTakesTheFirstWordCleaned) {
  EXPECT_EQ(ToUtf8String(ReadFrom("  q9-vpn://gw?a=1 rest of it")), "q9-vpn://gw?a=1");
  EXPECT_EQ(ToUtf8String(ReadFrom("\"q9-vpn://gw?a=\"x\"\"")), "q9-vpn://gw?a=\"x\"");
  EXPECT_EQ(ToUtf8String(ReadFrom("\n\tcaf\xC3\xA9\n")), "caf\xC3\xA9");
  EXPECT_TRUE(ReadFrom("").IsEmpty());
  EXPECT_TRUE(ReadFrom("   \n").IsEmpty());
  // A word longer than any launch text is cut where it is still too long to be one.
  CStringW cut = ReadFrom(std::string(200000, 'a'));
  EXPECT_GT(cut.GetLength(), q9::kMaxLaunchText);
  EXPECT_LT(cut.GetLength(), 200000);
  EXPECT_EQ(ToUtf8String(q9::CleanArgumentText(u"  \" a b \"  ")), "a b");
}

}  // namespace
