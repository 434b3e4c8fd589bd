/*
 * Drives UClientFileErrorLog on a real file below the test's directory and checks the text that
 * arrives there. Registry values give the log level and the size limit, so a test stores them
 * before it opens the log, or changes them later to see the open log follow. GlobalFileLog opens a
 * logger and makes it the target of the Q9LOG macros; Lines and kPrefix then take the file apart.
 * Further tests let several processes write to the same file, to show that lines and header blocks
 * stay whole across rotations.
 */
#include <spawn.h>

#include <chrono>
#include <map>
#include <regex>
#include <thread>
#include <set>
#include <sys/stat.h>
#include <vector>

#include "host_fixture.h"
#include "m_filelog.h"
#include "m_paths.h"
#include "sysinfo.h"

// posix_spawn is given the environment explicitly; with this one the spawned writers see the same
// variables as the test.
extern "C" char** environ;

namespace {

constexpr const char* kLogKey = "Software\\Halbrook\\RemoteAccess\\Logging";

class FileLog : public HostTest {
 protected:
  std::string LogPath() const { return dir_ + "/tmp/logterminal.txt"; }
  std::string LogText() const { return ReadFile(LogPath()); }

  // The lines of a file, each with its CR LF.
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
      // Only CR LF ends a line, so a bare LF stays inside its line. An unfinished end is kept as a
      // last piece: "a\r\nb" gives "a\r\n" and "b".
      std::size_t end = text.find("\r\n", start);
      if (end == std::string::npos) {
        out.push_back(text.substr(start));
        break;
      }
      out.push_back(text.substr(start, end + 2 - start));
      start = end + 2;
    }
    return out;
  }
};

// A logger that is the global log while it lives, as a module's is.
struct GlobalFileLog {
  // The result of Open is not checked here, so a test that depends on an open file asks IsOpen
  // itself. The earlier global log is remembered and put back by the destructor, so instances can
  // follow one another or be nested.
  explicit GlobalFileLog(const char* module = "TESTMOD") {
    previous = g_pErrorLog;
    g_pErrorLog = &log;
    log.Open(module, "w");
  }
  ~GlobalFileLog() {
    log.Close();
    g_pErrorLog = previous;
  }
  UClientFileErrorLog log;
  IUErrorLog* previous;
};

// Groups 1 to 3 are the date, 4 to 7 the time down to milliseconds, 8 the process, 9 the thread
// and 10 the module. The hour is padded with a space, as in " 9". What follows the match is the
// record as the caller gave it.
const std::regex kPrefix(R"(^(\d{4})-(\d\d)-(\d\d),([ 12]\d):(\d\d):(\d\d):(\d{3}), (\d+),(\d+),([^,]*), )");

TEST_F(FileLog, LinesHaveTenFieldsAndEndInCrLf) {
  GlobalFileLog g;
  ASSERT_TRUE(g.log.IsOpen());
  EXPECT_EQ(std::string(g.log.GetLogFileName().GetString()), LogPath());
  const time_t before = ::time(nullptr);
  // The first argument holds a comma and a space, the separator of the fields, and must arrive
  // unchanged. The end of the line is therefore searched as a whole below and not split into
  // fields.
  Q9LOG_WARNF("UThing::Do", "Failed to create folder %1 (result: %2)", "/x, y", 5);
  const time_t after = ::time(nullptr);
  std::vector<std::string> lines = Lines(LogText());
  ASSERT_FALSE(lines.empty());
  const std::string& last = lines.back();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(last, m, kPrefix)) << last;
  EXPECT_EQ(m[8].str(), std::to_string(::getpid()));
  EXPECT_EQ(m[9].str(), std::to_string(GetCurrentThreadId()));
  EXPECT_EQ(m[10].str(), "TESTMOD");
  EXPECT_EQ(m.suffix().str().substr(0, 20), "2, \\filelog_test.cpp");
  EXPECT_NE(last.find(", UThing::Do, Failed to create folder /x, y (result: 5)\r\n"), std::string::npos) << last;
  // The date and time are those of the write, in UTC (a second either side:
  // time() may trail the clock the log reads by a tick). Whole times, so that
  // a write at midnight or at the turn of a year is no exception.
  struct tm tm {};
  // struct tm counts years from 1900 and months from 0. std::stoi skips the space in front of a
  // one-digit hour.
  tm.tm_year = std::stoi(m[1].str()) - 1900;
  tm.tm_mon = std::stoi(m[2].str()) - 1;
  tm.tm_mday = std::stoi(m[3].str());
  tm.tm_hour = std::stoi(m[4].str());
  tm.tm_min = std::stoi(m[5].str());
  tm.tm_sec = std::stoi(m[6].str());
  // timegm takes the fields as UTC, where mktime would apply the local time zone and shift the
  // result.
  const time_t written = timegm(&tm);
  EXPECT_GE(written, before - 1) << last;
  EXPECT_LE(written, after + 1) << last;
  // Line feeds inside a text are stored as CR LF too; the file has no bare LF.
  g.log.WriteLogString(1, "two\nlines\n");
  std::string text = LogText();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare line feed at " << i;
    }
  }
}

// A caller that gives no line end cannot fuse its record with the next one.
TEST_F(FileLog, EveryRecordEndsWithItsLineEnd) {
  GlobalFileLog g;
  ASSERT_TRUE(g.log.IsOpen());
  g.log.WriteLogStringAlways("MSI Profile Path: /x");
  Q9LOG_ERROR("StartDriver", "no end");
  g.log.Write("0,,,, ended\n");
  // Even an empty record gets its prefix and line end. The ", " in its expected tail is the last
  // separator of the prefix.
  g.log.Write("");
  std::vector<std::string> lines = Lines(LogText());
  ASSERT_GE(lines.size(), 4u);
  const std::vector<std::string> tails = {"0,,,, MSI Profile Path: /x\r\n", ", StartDriver, no end\r\n", "0,,,, ended\r\n", ", \r\n"};
  for (std::size_t i = 0; i < tails.size(); ++i) {
    // Compares the last four lines of the file, since the intro and the header come before them.
    const std::string& line = lines[lines.size() - tails.size() + i];
    EXPECT_TRUE(std::regex_search(line, kPrefix)) << line;
    // The minimum keeps the start position from wrapping below zero when a line is shorter than
    // its tail; such a line then fails the comparison instead of throwing.
    EXPECT_EQ(line.substr(line.size() - std::min(line.size(), tails[i].size())), tails[i]) << line;
  }
}

TEST_F(FileLog, ANewFileStartsWithTheIntroAndTheHeader) {
  GlobalFileLog g;
  std::string text = LogText();
  // The intro is plain text without a prefix, so it has to be cut off before the header lines can
  // be matched with kPrefix.
  std::string intro = std::string(GetOSInfoText().GetString()) + "\n";
  std::string introCrLf = std::regex_replace(intro, std::regex("\n"), "\r\n");
  ASSERT_EQ(text.rfind(introCrLf, 0), 0u) << text;
  std::vector<std::string> header = Lines(text.substr(introCrLf.size()));
  // The null entry is the Location line, whose path is known only at run time and which is checked
  // on its own below. The others are compared as beginnings, so the Locale line may go on with any
  // value.
  const char* bodies[] = {"0,,,,  \r\n",
                          "0,,,,  =====================================\r\n",
                          nullptr,
                          "0,,,,  Locale: ",
                          "0,,,,  =====================================\r\n",
                          "0,,,,  \r\n",
                          "48,,,, current log level = 63\r\n"};
  ASSERT_EQ(header.size(), 7u) << text;
  for (std::size_t i = 0; i < 7; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(header[i], m, kPrefix)) << header[i];
    if (bodies[i]) {
      EXPECT_EQ(m.suffix().str().rfind(bodies[i], 0), 0u) << header[i];
    }
  }
  EXPECT_NE(header[2].find("0,,,,  Location: " + std::string(SGetModuleFileName().GetString()) + "\r\n"),
            std::string::npos)
      << header[2];
  struct stat st {};
  // lstat looks at the entry itself and does not follow a link.
  ASSERT_EQ(::lstat(LogPath().c_str(), &st), 0);
  // Only the owner may read and write the log; the mask removes the bits for the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Registry values to store first, as root, key, name and number, and the level that must come out
// of them.
struct LevelCase {
  std::vector<std::tuple<HKEY, const char*, const char*, DWORD>> values;
  int expected;
};

class LevelSetting : public FileLog, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LevelSetting, FirstSourceThatIsSet) {
  for (auto& [root, key, name, v] : GetParam().values) SetDword(root, key, name, v);
  EXPECT_EQ(ReadLogLevelSetting(), GetParam().expected);
}

// With nothing stored the level is 63. The user's LogLevel wins over the machine's, 31 over 1, but
// 0xFFFFFFFF counts as not set, so the machine's 2 is taken. The last two cases have no LogLevel
// at all and fall back to DebugLevel, where the first of the two keys wins, 48 over 5.
INSTANTIATE_TEST_SUITE_P(
    Table, LevelSetting,
    ::testing::Values(
        LevelCase{{}, 63},
        LevelCase{{{HKEY_CURRENT_USER, kLogKey, "LogLevel", 31}, {HKEY_LOCAL_MACHINE, kLogKey, "LogLevel", 1}}, 31},
        LevelCase{{{HKEY_LOCAL_MACHINE, kLogKey, "LogLevel", 1}}, 1},
        LevelCase{{{HKEY_CURRENT_USER, kLogKey, "LogLevel", 0xFFFFFFFF}, {HKEY_LOCAL_MACHINE, kLogKey, "LogLevel", 2}},
                  2},
        LevelCase{{{HKEY_CURRENT_USER, "Software\\Halbrook\\Tarnwick", "DebugLevel", 48},
                   {HKEY_CURRENT_USER, "Software\\Tavrel\\Tarnwick", "DebugLevel", 5}},
                  48},
        LevelCase{{{HKEY_CURRENT_USER, "Software\\Tavrel\\Tarnwick", "DebugLevel", 5}}, 5}),
    [](const auto& info) { return std::to_string(info.index); });

TEST_F(FileLog, LevelDecidesWhatIsWritten) {
  SetDword(HKEY_CURRENT_USER, kLogKey, "LogLevel", 31);
  {
    // The inner block closes this log before the level is changed, so the second logger at the end
    // opens with the new value.
    GlobalFileLog g;
    EXPECT_EQ(g.log.GetLogLevel(), 31);
    Q9LOG_DETAIL("T::f", "detail at 31");
    Q9LOG_WARN("T::f", "warning at 31");
    Q9LOG_ERROR("T::f", "error at 31");
  }
  std::string text = LogText();
  EXPECT_EQ(text.find("detail at 31"), std::string::npos);
  // The header's line about the level is itself written at 48, so at level 31 it is left out like
  // the detail line.
  EXPECT_EQ(text.find("current log level"), std::string::npos);
  EXPECT_NE(text.find(" 2, \\filelog_test.cpp"), std::string::npos);
  EXPECT_NE(text.find("T::f, error at 31\r\n"), std::string::npos);
  // A stored 0 acts as 1.
  SetDword(HKEY_CURRENT_USER, kLogKey, "LogLevel", 0);
  GlobalFileLog g;
  EXPECT_EQ(g.log.GetLogLevel(), 1);
}

TEST_F(FileLog, ChangingTheUsersLevelTakesEffectAtTheNextLine) {
  SetDword(HKEY_CURRENT_USER, kLogKey, "LogLevel", 63);
  GlobalFileLog g;
  Q9LOG_DETAIL("T::f", "first detail");
  // Another process changes the level while this writer runs.
  ASSERT_EQ(Run(Tool("q9reg") + " set HKCU '" + kLogKey + "' LogLevel dword 31"), 0);
  Q9LOG_DETAIL("T::f", "second detail");
  Q9LOG_ERROR("T::f", "an error");
  EXPECT_EQ(g.log.GetLogLevel(), 31);
  ASSERT_EQ(Run(Tool("q9reg") + " set HKCU '" + kLogKey + "' LogLevel dword 63"), 0);
  Q9LOG_DETAIL("T::f", "third detail");
  std::string text = LogText();
  EXPECT_NE(text.find("first detail"), std::string::npos);
  EXPECT_EQ(text.find("second detail"), std::string::npos);
  EXPECT_NE(text.find("an error"), std::string::npos);
  EXPECT_NE(text.find("third detail"), std::string::npos);
  // The reopen wrote the header again, with the new level.
  EXPECT_NE(text.find("48,,,, current log level = 63\r\n", text.find("an error")), std::string::npos);
  // The machine's value is read only at the next open.
  ASSERT_EQ(Run(Tool("q9reg") + " delete HKCU '" + kLogKey + "' LogLevel"), 0);
  Q9LOG_ERROR("T::f", "reopened");  // the user's key changed: the machine's value is read now (none: 63)
  ASSERT_EQ(Run(Tool("q9reg") + " set HKLM '" + kLogKey + "' LogLevel dword 31"), 0);
  Q9LOG_DETAIL("T::f", "machine change not seen yet");
  // A detail line is written at 63 and not at 31, so finding it shows that the level read at the
  // reopening is still in force.
  EXPECT_NE(LogText().find("machine change not seen yet"), std::string::npos);
}

// How many times the header block was written: once per open.
int HeaderCount(const std::string& text) {
  int n = 0;
  // Each header block has one Location line, so counting those counts the blocks. The search goes
  // on one character behind the last hit, or it would find the same one for ever.
  for (std::size_t at = text.find(",,,,  Location: "); at != std::string::npos; at = text.find(",,,,  Location: ", at + 1))
    ++n;
  return n;
}

TEST_F(FileLog, OnlyAChangeOfTheLogsOwnKeyReopensItAlsoWhenTheFileIsWrittenOtherwise) {
  SetDword(HKEY_CURRENT_USER, kLogKey, "LogLevel", 63);
  GlobalFileLog g;
  ASSERT_EQ(HeaderCount(LogText()), 1);
  // Another key of the same settings file changes: the log stays as it is.
  ASSERT_EQ(Run(Tool("q9reg") + " set HKCU 'Software\\Halbrook\\Other' Value dword 5"), 0);
  // A line is written here so that the log has a reason to look at its settings before the headers
  // are counted.
  Q9LOG_ERROR("T::f", "after another key");
  EXPECT_EQ(HeaderCount(LogText()), 1);
  EXPECT_EQ(g.log.GetLogLevel(), 63);
  // The settings file is replaced by hand, not through the settings functions:
  // the new level is seen within a second or two.
  std::string hive = dir_ + "/reg/HKEY_CURRENT_USER.reg";
  std::string text = ReadFile(hive);
  // The level is stored in hexadecimal: 3f is 63 and 1f is 31.
  std::size_t at = text.find("\"LogLevel\"=dword:0000003f");
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, 26, "\"LogLevel\"=dword:0000001f");
  // The stream is a temporary, closed at the end of this statement, so the text is complete before
  // the rename. The rename then swaps the file in one step, and a reader finds either the old or
  // the new one.
  std::ofstream(hive + ".new", std::ios::binary) << text;
  ASSERT_EQ(::rename((hive + ".new").c_str(), hive.c_str()), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // No line is written while waiting: asking for the level must be enough to notice the change.
  // The long deadline matters only on a slow machine, as the loop ends as soon as 31 is seen.
  while (g.log.GetLogLevel() != 31 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(g.log.GetLogLevel(), 31);
  // The first opening and the one reopening for the replaced file; the change of the other key
  // added none.
  EXPECT_EQ(HeaderCount(LogText()), 2);
}

// The watch of the settings costs a process neither a thread nor a
// notification handle of the system (closing one makes the process's exit
// wait for the system).
TEST_F(FileLog, TheSettingsWatchNeedsNoThreadAndNoSystemNotification) {
  // A child process has its own threads and handles to count. It reports through its exit code,
  // because test failures noted in the child would not reach the parent.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto tasks = [] {
      // Linux lists one entry per thread in this directory.
      return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator{});
    };
    auto before = tasks();
    int code = 0;
    {
      UClientFileErrorLog log;
      if (log.Open("WATCH", "w") != 0) code = 1;
      log.WriteLogStringAlways("a line\n");
      if (log.GetLogLevel() != 63) code = 2;
      // Counted while the log is still open and after a write and a look at the level, so the
      // watch has been in use by then.
      if (tasks() != before) code = 3;
      for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        // The error_code form gives an empty path when a link cannot be read, instead of an
        // exception that would leave the child by another way.
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec).string().find("inotify") != std::string::npos) code = 4;
      }
    }
    ::_exit(code);
  }
  int st = -1;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  // The exit code has a meaning only if the child ended by itself and not by a signal.
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << "1 not opened, 2 wrong level, 3 a thread started, 4 an inotify handle";
}

TEST_F(FileLog, RotatesAtTheFiftiethLineWhenTooLarge) {
  SetDword(HKEY_CURRENT_USER, kLogKey, "MaxLogFileSize", 4000);
  GlobalFileLog g;
  ASSERT_LT(LogText().size(), 4000u);
  int written = 0;
  // The backup file is the sign that a rotation took place. The limit of 200 lines ends the test
  // if that does not happen.
  while (!std::filesystem::exists(LogPath() + ".bak")) {
    Q9LOG_ERROR("T::f", "line", written);
    ++written;
    ASSERT_LT(written, 200);
  }
  // The line that brought the counter to a multiple of 50 rotated the file.
  EXPECT_EQ((written + 7) % 50, 0) << written;  // the header counted 7 lines
  std::string bak = ReadFile(LogPath() + ".bak");
  // The size is looked at only on those lines, so the file may have grown past its limit before it
  // is moved away.
  EXPECT_GT(bak.size(), 4000u);
  // The line is written first and the file rotated afterwards, so the last line is found in the
  // backup and not in the new file.
  EXPECT_NE(bak.find(", line, " + std::to_string(written - 1) + "\r\n"), std::string::npos);
  std::string text = LogText();
  std::string introCrLf = std::regex_replace(std::string(GetOSInfoText().GetString()) + "\n", std::regex("\n"), "\r\n");
  EXPECT_EQ(text.rfind(introCrLf, 0), 0u);
  EXPECT_NE(text.find("Location: "), std::string::npos);
  Q9LOG_ERROR("T::f", "after rotation");
  EXPECT_NE(LogText().find("after rotation"), std::string::npos);
}

TEST_F(FileLog, AFileOverTheLimitIsRotatedAtOpen) {
  SetDword(HKEY_CURRENT_USER, kLogKey, "MaxLogFileSize", 100);
  std::string old(500, 'o');
  std::ofstream(LogPath()) << old;
  ::chmod(LogPath().c_str(), 0600);
  // No line is written in this test: opening the log alone must find the 500 bytes over the limit
  // of 100 and move them to the backup unchanged.
  GlobalFileLog g;
  EXPECT_EQ(ReadFile(LogPath() + ".bak"), old);
  EXPECT_EQ(LogText().find("ooo"), std::string::npos);
}

TEST_F(FileLog, LinksAreNotWritten) {
  std::string target = dir_ + "/target";
  std::ofstream(target) << "precious";
  // The log's own path is now a link to the target. Open has to refuse it, as following it would
  // put log text into a file that is not the log.
  std::filesystem::create_symlink(target, LogPath());
  {
    UClientFileErrorLog log;
    EXPECT_NE(log.Open("T", "w"), 0);
    EXPECT_FALSE(log.IsOpen());
    EXPECT_EQ(log.WriteLogStringAlways("x\n"), -1);
  }
  // The target must be neither extended nor emptied by the refused opening.
  EXPECT_EQ(ReadFile(target), "precious");
}

TEST_F(FileLog, AFileOfAnotherOwnerIsNotWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give the file to another owner";
  std::ofstream(LogPath()) << "theirs";
  ASSERT_EQ(::chown(LogPath().c_str(), 65534, 65534), 0);
  // The test runs as root here, which file permissions would not stop from writing, so the refusal
  // has to come from a check of the owner.
  UClientFileErrorLog log;
  EXPECT_NE(log.Open("T", "w"), 0);
  EXPECT_EQ(ReadFile(LogPath()), "theirs");
}

TEST_F(FileLog, DataBlocksHexDumpsAndClearing) {
  GlobalFileLog g;
  EXPECT_EQ(g.log.WriteData("abc", 3), 3);
  EXPECT_EQ(g.log.WriteDataWithTitle("Title", "xyz", 3), 5);
  std::vector<unsigned char> bytes(40);
  for (int i = 0; i < 40; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i);
  // A row shows 32 bytes in hexadecimal. The 40 bytes make two rows: 0 to 1f, then the remaining
  // eight from 20 to 27.
  EXPECT_EQ(g.log.WriteHexDump(48, bytes.data(), 40), 0);
  std::vector<std::string> lines = Lines(LogText());
  ASSERT_GE(lines.size(), 6u);
  std::size_t n = lines.size();
  // The six last lines are, in order, the prefix line for "abc", its data line, the title line,
  // its data line and the two rows of the dump. Data lines have a tab in front and no prefix, so
  // they are compared as they are.
  EXPECT_EQ(std::regex_replace(lines[n - 6], kPrefix, ""), "\r\n");
  EXPECT_EQ(lines[n - 5], "\tabc\r\n");
  EXPECT_EQ(std::regex_replace(lines[n - 4], kPrefix, ""), "4,,,, Title\r\n");
  EXPECT_EQ(lines[n - 3], "\txyz\r\n");
  EXPECT_EQ(std::regex_replace(lines[n - 2], kPrefix, "").substr(0, 16), "48,,,,   0  1  2");
  EXPECT_EQ(std::regex_replace(lines[n - 1], kPrefix, ""), "48,,,,  20 21 22 23 24 25 26 27\r\n");
  EXPECT_EQ(g.log.ClearLog(), 0);
  std::string introCrLf = std::regex_replace(std::string(GetOSInfoText().GetString()) + "\n", std::regex("\n"), "\r\n");
  // Clearing leaves the intro alone, without a header block, and the log stays open for the next
  // line.
  EXPECT_EQ(LogText(), introCrLf);
  g.log.WriteLogStringAlways("after clear\n");
  EXPECT_NE(LogText().find("0,,,, after clear\r\n"), std::string::npos);
}

TEST_F(FileLog, ClosedLoggerWritesNothingAndOptionsSetTheModule) {
  UClientFileErrorLog log;
  EXPECT_EQ(log.Write("1, x\n"), -1);
  EXPECT_EQ(log.WriteData("x", 1), -1);
  // Option names depend on upper and lower case, so this call changes nothing and the next one
  // sets the name.
  log.SetOption("Module_Name", "ignored");
  log.SetOption("module_name", "OPTMOD");
  ASSERT_EQ(log.Open("OTHER", "w"), 0);  // a module name set before is kept
  log.WriteLogStringAlways("hello\n");
  EXPECT_NE(LogText().find(",OPTMOD, 0,,,, hello\r\n"), std::string::npos);
}

// Two writer processes and a rotation: every line in the file and its backup
// is whole, and no line is lost.
TEST_F(FileLog, TwoWriterProcessesWriteOnlyWholeLines) {
  // The test reads a single backup, so the limit must bring about a rotation without a second one
  // that would replace it. The two writers send 3000 lines of more than 100 bytes each, which is
  // enough to pass 300000.
  SetDword(HKEY_CURRENT_USER, kLogKey, "MaxLogFileSize", 300000);
  constexpr int kLines = 1500;
  auto start = [&](char who) {
    std::vector<std::string> args = {Tool("q9probe"), "log", "1"};
    for (int i = 0; i < kLines; ++i) args.push_back(std::string(1, who) + std::to_string(i) + "-" + std::string(90, who));
    // The pointers lead into the strings of args, so args must not change from here until the
    // process is started. The null pointer ends the list.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    return pid;
  };
  pid_t a = start('a');
  // Both writers are started before either is waited for, so that their lines can mix.
  pid_t b = start('b');
  for (pid_t p : {a, b}) {
    int st = -1;
    ASSERT_EQ(::waitpid(p, &st, 0), p);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  std::string bak = ReadFile(LogPath() + ".bak");
  ASSERT_FALSE(bak.empty()) << "no rotation happened";
  std::string intro = std::regex_replace(std::string(GetOSInfoText().GetString()) + "\n", std::regex("\n"), "\r\n");
  // The number expected next from each writer. The two may mix in any way, but each one's own
  // lines have to stay in order.
  std::map<char, int> next{{'a', 0}, {'b', 0}};
  const std::regex body(R"(^1, \\cmd_log\.cpp, \d+, q9probe::log, ([ab])(\d+)-([ab]{90})\r\n$)");
  const std::regex header(R"(^(0|48),,,, .*\r\n$)");
  // The backup holds the older lines and is read first, so the counting goes on from it into the
  // current file.
  for (const std::string& file : {bak, LogText()}) {
    ASSERT_EQ(file.rfind(intro, 0), 0u) << "the file does not start with the intro";
    for (const std::string& line : Lines(file.substr(intro.size()))) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(line, m, kPrefix)) << "broken line: " << line;
      std::string rest = m.suffix().str();
      // Each opening writes a header block, so such lines may turn up between the writers' lines
      // and are not counted.
      if (std::regex_match(rest, header)) continue;
      ASSERT_TRUE(std::regex_match(rest, m, body)) << "broken line: " << line;
      char who = m[1].str()[0];
      EXPECT_EQ(m[3].str(), std::string(90, who));
      // After a7 this expects a8: a9 would mean a lost line, another a7 a repeated one.
      EXPECT_EQ(std::stoi(m[2].str()), next[who]) << "a line was lost or repeated";
      next[who] = std::stoi(m[2].str()) + 1;
    }
  }
  // Catches lines lost at the very end, which leave no gap in the numbers.
  EXPECT_EQ(next['a'], kLines);
  EXPECT_EQ(next['b'], kLines);
}

// Four writer processes and many rotations: each file starts with the intro
// and its header block, whole and not broken by the lines of the others, and
// every line is whole.
TEST_F(FileLog, RotationsUnderFourWritersKeepTheHeaderBlockWhole) {
  // A small limit against 4 * 3000 lines makes the file rotate many times. Earlier backups are
  // replaced on the way, so this test checks the form of the lines and not their number.
  SetDword(HKEY_CURRENT_USER, kLogKey, "MaxLogFileSize", 40000);
  constexpr int kLines = 3000;
  // The pipe works as a starting gate: nothing is ever written to it, and it opens when its last
  // writing end is closed.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> writers;
  for (char who : {'a', 'b', 'c', 'd'}) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      char c;
      // The read waits until the parent and all the children have closed their writing ends, and
      // then gives 0 for the end of the data. A child that kept its copy open would hold all of
      // them here.
      if (::read(go[0], &c, 1) != 0) ::_exit(3);  // all start together when the pipe closes
      // Opened after the fork, so each writer has a file handle of its own, as separate programs
      // would.
      UClientFileErrorLog log;
      if (log.Open("WRITER", "w") != 0) ::_exit(2);
      for (int i = 0; i < kLines; ++i) {
        std::string line = "1, \\cmd_log.cpp, 1, q9probe::log, " + std::string(1, who) + std::to_string(i) + "-" +
                            std::string(60, who) + "\n";
        log.Write(line.c_str());
      }
      log.Close();
      ::_exit(0);
    }
    writers.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  for (pid_t p : writers) {
    int st = -1;
    ASSERT_EQ(::waitpid(p, &st, 0), p);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  std::string intro = std::regex_replace(std::string(GetOSInfoText().GetString()) + "\n", std::regex("\n"), "\r\n");
  const std::regex body(R"(^1, \\cmd_log\.cpp, \d+, q9probe::log, ([a-d])(\d+)-([a-d]{60})\r\n$)");
  const char* header[] = {"0,,,,  \r\n", "0,,,,  =====", "0,,,,  Location: ", "0,,,,  Locale: ",
                          "0,,,,  =====", "0,,,,  \r\n", "48,,,, current log level = 63\r\n"};
  const std::regex shortLine(R"(^(0|48),,,, .*\r\n$)");
  std::string bak = ReadFile(LogPath() + ".bak");
  ASSERT_FALSE(bak.empty()) << "no rotation happened";
  for (const std::string& file : {bak, LogText()}) {
    ASSERT_EQ(file.rfind(intro, 0), 0u) << "the file does not start with the intro";
    std::vector<std::string> lines = Lines(file.substr(intro.size()));
    ASSERT_GE(lines.size(), 7u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(lines[i], m, kPrefix)) << "broken line: " << lines[i];
      std::string rest = m.suffix().str();
      // The file must begin with a full header block right behind the intro, with no line of
      // another writer in between.
      if (i < 7) {
        EXPECT_EQ(rest.rfind(header[i], 0), 0u) << "header line " << i << ": " << lines[i];
      }
      // Every header block (of each opening) is whole, in one process's lines.
      if (rest == header[0] && i + 1 < lines.size() && lines[i + 1].find(header[1]) != std::string::npos) {
        // An empty header line stands both first and sixth in a block. Only the first is followed
        // by a row of "=", which is how the start is told apart. From there the six further lines
        // must exist and follow directly.
        ASSERT_LT(i + 6, lines.size());
        // Group 8 of the prefix is the process, so a line of another writer inside the block shows
        // up by its number.
        std::string who = m[8].str();
        for (std::size_t k = 1; k < 7; ++k) {
          std::smatch h;
          ASSERT_TRUE(std::regex_search(lines[i + k], h, kPrefix)) << lines[i + k];
          EXPECT_EQ(h[8].str(), who) << "a header block broken at: " << lines[i + k];
          EXPECT_EQ(h.suffix().str().rfind(header[k], 0), 0u) << "a header block broken at: " << lines[i + k];
        }
      }
      if (i >= 7 && !std::regex_match(rest, shortLine)) {
        ASSERT_TRUE(std::regex_match(rest, m, body)) << "broken line: " << lines[i];
        // The pattern accepts any mix of the four letters, so this comparison is what finds a line
        // put together from two writers, such as one that starts with a and goes on with b.
        EXPECT_EQ(m[3].str(), std::string(60, m[1].str()[0]));
      }
    }
  }
}

}  // namespace
