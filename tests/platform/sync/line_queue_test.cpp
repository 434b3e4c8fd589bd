// The shared line queue: lines of several processes written whole and in
// order by whoever holds the file's lock, one file at a time, and what a
// process that dies half way leaves behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sync/line_queue.h"
#include "sync/named_mutex.h"
#include "temp_dir.h"

namespace {

using q9sync::LineQueue;

std::string UniqueName(const char* what) {
  return std::string("q9test_") + what + "_" + std::to_string(::getpid()) + "_" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// A queue (and the file lock beside it) of a name of its own, removed afterwards.
struct Names {
  std::string queue = UniqueName("lines");
  std::string lock = UniqueName("lock");
  ~Names() {
    ::shm_unlink(q9sync::SharedMemoryName(queue).c_str());
    ::shm_unlink(q9sync::SharedMemoryName(lock).c_str());
  }
};

std::uint64_t PutText(LineQueue& q, const std::string& path, const std::string& line) {
  return q.Put(path, line.size(), [&](char* out) {
    std::memcpy(out, line.data(), line.size());
    return line.size();
  });
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int OpenAppend(const std::string& path) { return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600); }

// Writes one line as the logger does: through the queue, or, when it cannot
// take the line, under the lock that pausers hold.
void WriteLine(LineQueue& q, q9sync::NamedMutex& lock, const std::string& path, int fd, const std::string& line) {
  int r = q.Append(path, fd, line.size(), [&](char* out) {
    std::memcpy(out, line.data(), line.size());
    return line.size();
  }, std::chrono::seconds(30));
  if (r != LineQueue::kRefused) {
    ASSERT_EQ(r, LineQueue::kWritten);
    return;
  }
  ASSERT_EQ(lock.Acquire(INFINITE), WAIT_OBJECT_0);
  ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  lock.Release();
}

// A queue of its own and a file to append to.
class LineQueueTest : public ::testing::Test {
 protected:
  ~LineQueueTest() override { ::close(fd); }
  Names names;
  q9test::TempDir dir;
  std::string path = dir / "f";
  int fd = OpenAppend(path);
  LineQueue q{names.queue};
};

TEST(LineQueue, LinesOfFourProcessesAreWrittenWholeInOrderAndNoneIsLost) {
  Names names;
  q9test::TempDir dir;
  std::string path = dir / "log.txt";
  constexpr int kLines = 3000;
  std::vector<pid_t> kids;
  for (int w = 0; w < 4; ++w) {
    pid_t kid = ::fork();
    if (kid == 0) {
      LineQueue q(names.queue);
      q9sync::NamedMutex lock(names.lock);
      int fd = OpenAppend(path);
      // Lines of many lengths, some long enough to fill the queue at once.
      for (int i = 0; i < kLines; ++i) {
        std::string line = "w" + std::to_string(w) + " " + std::to_string(i) + " " +
                           std::string(i % 97 == 0 ? LineQueue::kSegmentBytes / 2 : static_cast<std::size_t>(i % 300), 'a' + w) + "\n";
        WriteLine(q, lock, path, fd, line);
      }
      ::_exit(0);
    }
    kids.push_back(kid);
  }
  for (pid_t kid : kids) {
    int status = -1;
    ASSERT_EQ(::waitpid(kid, &status, 0), kid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::istringstream in(ReadFile(path));
  std::map<int, int> next;
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    int w = -1, i = -1;
    char fill[2] = {};
    ASSERT_GE(std::sscanf(line.c_str(), "w%d %d %1c", &w, &i, fill), 2) << line.substr(0, 80);
    ASSERT_EQ(i, next[w]) << "a line lost, repeated or out of order: " << line.substr(0, 80);
    std::size_t body = line.size() - line.find(' ', line.find(' ') + 1) - 1;
    std::size_t want = i % 97 == 0 ? LineQueue::kSegmentBytes / 2 : static_cast<std::size_t>(i % 300);
    ASSERT_EQ(body, want) << "a mixed line: " << line.substr(0, 80);
    ASSERT_EQ(line.find_first_not_of(static_cast<char>('a' + w), line.size() - body), std::string::npos);
    next[w] = i + 1;
  }
  EXPECT_EQ(lines, 4 * kLines);
}

TEST(LineQueue, ServesOneFileAtATime) {
  Names names;
  q9test::TempDir dir;
  LineQueue q(names.queue);
  int a = OpenAppend(dir / "a"), b = OpenAppend(dir / "b");
  std::uint64_t first = PutText(q, dir / "a", "one\n");
  ASSERT_NE(first, 0u);
  EXPECT_EQ(PutText(q, dir / "b", "other\n"), 0u);  // a line of another file waits
  // A writer of the other file never writes it.
  EXPECT_EQ(q.Deliver(first, dir / "b", b, std::chrono::milliseconds(20)), -1);
  EXPECT_EQ(q.Deliver(first, dir / "a", a, std::chrono::seconds(30)), 1);
  std::uint64_t second = PutText(q, dir / "b", "two\n");
  ASSERT_NE(second, 0u);
  EXPECT_EQ(q.Deliver(second, dir / "b", b, std::chrono::seconds(30)), 1);
  EXPECT_EQ(ReadFile(dir / "a"), "one\n");
  EXPECT_EQ(ReadFile(dir / "b"), "two\n");
  // A line longer than a segment is never put.
  EXPECT_EQ(PutText(q, dir / "b", std::string(LineQueue::kSegmentBytes + 1, 'x')), 0u);
  ::close(a);
  ::close(b);
}

TEST(LineQueue, AFailedWriteIsReportedToTheLinesOfItsBatch) {
  Names names;
  q9test::TempDir dir;
  LineQueue q(names.queue);
  int fd = ::open((dir / "ro").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  std::uint64_t t = PutText(q, dir / "ro", "lost\n");
  EXPECT_EQ(q.Deliver(t, dir / "ro", fd, std::chrono::seconds(30)), 0);
  bool failed = false;
  EXPECT_TRUE(q.Written(t, &failed));
  EXPECT_TRUE(failed);
  ::close(fd);
}

// A pipe that takes nothing more: a write to it blocks until the test reads.
struct FullPipe {
  int fds[2] = {-1, -1};
  FullPipe() {
    EXPECT_EQ(::pipe(fds), 0);
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    std::string filler(4096, 'p');
    while (::write(fds[1], filler.data(), filler.size()) > 0) {
    }
    ::fcntl(fds[1], F_SETFL, 0);
  }
  ~FullPipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // Everything in the pipe now, its filler dropped.
  std::string Drain() {
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::string all;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
    return all.substr(all.find_first_not_of('p') == std::string::npos ? all.size() : all.find_first_not_of('p'));
  }
};

// Puts a probe line now and then until one goes to a new segment: the
// segment of 'ticket' has then been taken by a writer.
void AwaitTaken(LineQueue& q, const std::string& path, std::uint64_t ticket) {
  for (int i = 0; i < 5000; ++i) {
    std::uint64_t probe = PutText(q, path, "probe\n");
    ASSERT_NE(probe, 0u);
    if ((probe & (LineQueue::kSegments - 1)) != (ticket & (LineQueue::kSegments - 1))) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  FAIL() << "the line was never taken";
}

TEST_F(LineQueueTest, PauseWaitsForTheWriteUnderWayWritesWhatWaitsAndHoldsTheRest) {
  FullPipe pipe;
  std::uint64_t slow = PutText(q, path, "slow\n");
  std::thread writer([&] { EXPECT_EQ(q.Deliver(slow, path, pipe.fds[1], std::chrono::seconds(30)), 1); });
  AwaitTaken(q, path, slow);
  std::atomic<bool> paused{false};
  std::thread pauser([&] {
    q.Pause(path, fd);
    paused = true;
  });
  // The pauser waits while the write under way cannot end.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(paused);
  std::string piped = pipe.Drain();
  pauser.join();
  writer.join();
  piped += pipe.Drain();
  EXPECT_EQ(piped.rfind("slow\n", 0), 0u) << piped;  // with the probes that joined it
  EXPECT_EQ(piped.find_first_not_of("probe\n", 5), std::string::npos) << piped;
  // The probe lines that waited are in the file; a line put now waits for Resume.
  EXPECT_EQ(ReadFile(path).rfind("probe\n", 0), 0u);
  std::size_t before = ReadFile(path).size();
  std::uint64_t held = PutText(q, path, "held\n");
  EXPECT_EQ(q.Deliver(held, path, fd, std::chrono::milliseconds(20)), -1);
  EXPECT_EQ(ReadFile(path).size(), before);
  q.Resume();
  EXPECT_EQ(q.Deliver(held, path, fd, std::chrono::seconds(30)), 1);
  EXPECT_EQ(ReadFile(path).substr(before), "held\n");
}

// A process killed while it puts its line leaves the queue usable and its
// half line unwritten; one killed while it writes a batch leaves that batch
// to the next writer; one killed while it pauses does not stop the writing.
TEST_F(LineQueueTest, ProcessesThatDieHalfWayLeaveNoHarm) {
  ASSERT_NE(PutText(q, path, "before\n"), 0u);
  pid_t kid = ::fork();
  if (kid == 0) {
    LineQueue mine(names.queue);
    mine.Put(path, 6, [](char* out) -> std::size_t {
      std::memcpy(out, "half", 4);
      ::_exit(0);  // dies holding the queue's lock
    });
    ::_exit(1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(kid, &status, 0), kid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::uint64_t after = PutText(q, path, "after\n");
  ASSERT_NE(after, 0u);

  FullPipe pipe;
  kid = ::fork();
  if (kid == 0) {
    LineQueue mine(names.queue);
    mine.Deliver(after, path, pipe.fds[1], std::chrono::seconds(60));  // blocks writing
    ::_exit(1);
  }
  AwaitTaken(q, path, after);
  ::kill(kid, SIGKILL);
  ASSERT_EQ(::waitpid(kid, &status, 0), kid);
  EXPECT_FALSE(q.Written(after));
  EXPECT_EQ(q.Deliver(after, path, fd, std::chrono::seconds(30)), 1);
  std::string text = ReadFile(path);
  EXPECT_EQ(text.find("half"), std::string::npos);
  EXPECT_NE(text.find("before\nafter\n"), std::string::npos) << text;

  kid = ::fork();
  if (kid == 0) {
    LineQueue mine(names.queue);
    mine.Pause(path, fd);
    ::_exit(0);  // never resumes
  }
  ASSERT_EQ(::waitpid(kid, &status, 0), kid);
  std::uint64_t last = PutText(q, path, "last\n");
  EXPECT_EQ(q.Deliver(last, path, fd, std::chrono::seconds(30)), 1);
  EXPECT_NE(ReadFile(path).find("last\n"), std::string::npos);
}

}  // namespace
