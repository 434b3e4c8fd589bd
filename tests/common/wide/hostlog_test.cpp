// UFileErrorLog: the log file of a program of its own: line form, start of a
// new file, modes, the raw writers, rotation at every 50th write (renamed, or
// kept when the rename fails), and the files it refuses to write.
#include <sys/resource.h>
#include <sys/stat.h>
#include <csignal>
#include <cstring>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "m_exception.h"
#include "m_hostlog.h"
#include "sysinfo.h"

namespace {

constexpr const char* kLogKey = "Software\\Halbrook\\RemoteAccess\\Logging";

class HostLog : public HostTest {
 protected:
  std::string Path() const { return dir_ + "/tmp/host.txt"; }
  std::string Text() const { return ReadFile(Path()); }
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find("\r\n", start);
      if (end == std::string::npos) end = text.size() - 2;
      out.push_back(text.substr(start, end - start));
      start = end + 2;
    }
    return out;
  }
};

const std::regex kLine(R"(^\d{4}-\d\d-\d\d,[ 12]\d:\d\d:\d\d:\d{3}, (\d+),(\d+),(HOSTMOD), 2, \\a\.cpp, 7, C::M, hello$)");

TEST_F(HostLog, NewFileStartsWithTheSystemDescriptionAndTheBanner) {
  UFileErrorLog log;
  log.SetOption("module_name", "HOSTMOD");
  ASSERT_EQ(log.Open(Path().c_str(), "a"), 0);
  EXPECT_EQ(log.Write("2, \\a.cpp, 7, C::M, hello\n"), 26);
  log.Close();
  std::string text = Text();
  std::string intro = GetOSInfoText().GetString();
  std::size_t pos = 0;
  for (char c : intro) {  // the description, its line feeds stored as CR LF
    if (c == '\n') {
      ASSERT_EQ(text.compare(pos, 2, "\r\n"), 0);
      pos += 2;
    } else {
      ASSERT_EQ(text[pos++], c);
    }
  }
  EXPECT_NE(text.find("0,,,,  Location: "), std::string::npos);
  EXPECT_NE(text.find("current log level = 63"), std::string::npos);  // nothing configured: 63
  auto lines = Lines(text);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines.back(), m, kLine)) << lines.back();
  EXPECT_EQ(m[1], std::to_string(::getpid()));

  // Appending to a file that has content: no second description.
  ASSERT_EQ(log.Open(Path().c_str(), "a"), 0);
  log.Close();
  std::string again = Text();
  EXPECT_EQ(again.find(intro.substr(0, 20), 1), std::string::npos);
  EXPECT_EQ(again.compare(0, text.size(), text), 0);
  // Mode "w" starts the file anew.
  ASSERT_EQ(log.Open(Path().c_str(), "w"), 0);
  log.Close();
  EXPECT_LT(Text().size(), text.size());
  EXPECT_EQ(Text().find("hello"), std::string::npos);
}

TEST_F(HostLog, WritesWithoutAFileAnswerMinusOne) {
  UFileErrorLog log;
  EXPECT_EQ(log.GetLogLevel(), 1);
  EXPECT_EQ(log.Write("x\n"), -1);
  EXPECT_EQ(log.WriteLogByte("x", 1), -1);
  EXPECT_EQ(log.WriteDataWithTitle("t", "x", 1), -1);
  // No name: "log.txt" in the current folder.
  std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_ + "/tmp");
  EXPECT_EQ(log.Open(nullptr, "a"), 0);
  EXPECT_EQ(std::string(log.GetLogFileName().GetString()), "log.txt");
  log.Close();
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/tmp/log.txt"));
}

TEST_F(HostLog, RawAndTitledBlocks) {
  UFileErrorLog log;
  ASSERT_EQ(log.Open(Path().c_str(), "w"), 0);
  EXPECT_EQ(log.WriteLogByte("AB\nC", 4), 4);
  EXPECT_EQ(log.WriteDataWithTitle("title: ", "xyz", 3), 3);
  log.Close();
  std::string text = Text();
  EXPECT_NE(text.find("AB\r\nC\r\n\r\n"), std::string::npos);
  EXPECT_NE(text.find(",, 4,,,, title: xyz\r\n"), std::string::npos);
}

TEST_F(HostLog, EveryRecordEndsWithItsLineEnd) {
  UFileErrorLog log;
  log.SetOption("module_name", "HOSTMOD");
  ASSERT_EQ(log.Open(Path().c_str(), "w"), 0);
  EXPECT_EQ(log.Write("2, \\a.cpp, 7, C::M, hello"), 25);
  EXPECT_EQ(log.Write("2, \\a.cpp, 7, C::M, hello\n"), 26);
  log.Close();
  auto lines = Lines(Text());
  ASSERT_GE(lines.size(), 2u);
  for (std::size_t i = lines.size() - 2; i < lines.size(); ++i) EXPECT_TRUE(std::regex_match(lines[i], kLine)) << lines[i];
}

TEST_F(HostLog, LinksDevicesAndOtherFilesAreNotOpened) {
  std::string target = dir_ + "/tmp/target.txt";
  { std::ofstream(target) << "keep"; }
  ::symlink(target.c_str(), Path().c_str());
  UFileErrorLog log;
  EXPECT_NE(log.Open(Path().c_str(), "w"), 0);
  EXPECT_FALSE(log.IsOpen());
  EXPECT_EQ(ReadFile(target), "keep");
  EXPECT_NE(log.Open("/dev/null", "a"), 0);
  EXPECT_NE(log.Open((dir_ + "/missing/x.txt").c_str(), "a"), 0);
}

TEST_F(HostLog, NewFileIsTheUsersAlone) {
  UFileErrorLog log;
  ASSERT_EQ(log.Open(Path().c_str(), "a"), 0);
  log.Close();
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// With a limit of 1024 bytes the backup appears only right after a write
// whose count is a multiple of 50, and the new file starts like a new file.
TEST_F(HostLog, RotationAtEveryFiftiethWriteOverTheLimit) {
  SetDword(HKEY_CURRENT_USER, kLogKey, "MaxLogFileSize", 1024);
  UFileErrorLog log;
  ASSERT_EQ(log.Open(Path().c_str(), "w"), 0);
  const std::string backup = Path() + ".bak";
  int rotations = 0;
  for (int i = 0; i < 160; ++i) {
    bool before = std::filesystem::exists(backup);
    auto sizeBefore = std::filesystem::file_size(Path());
    // The count of this write (a new file's banner lines count too, after it).
    unsigned count = log.WriteCount() + 1;
    ASSERT_GT(log.Write("2, \\a.cpp, 1, C::M, a line of some length for the size test\n"), 0);
    bool rotated = std::filesystem::exists(backup) && (!before || std::filesystem::file_size(Path()) < sizeBefore);
    if (rotated) {
      ++rotations;
      EXPECT_EQ(count % 50, 0u) << "rotated after write " << count;
      std::string fresh = Text();
      std::string intro = GetOSInfoText().GetString();
      std::string firstLine = intro.substr(0, intro.find('\n'));
      EXPECT_EQ(fresh.compare(0, firstLine.size(), firstLine), 0);
      EXPECT_NE(fresh.find("Location: "), std::string::npos);
      EXPECT_NE(ReadFile(backup).find("a line of some length"), std::string::npos);
    }
  }
  EXPECT_GE(rotations, 2);
  log.Close();
}

// A backup that cannot be made (a folder of that name) leaves the file as it is.
TEST_F(HostLog, FailedRotationKeepsTheFile) {
  SetDword(HKEY_CURRENT_USER, kLogKey, "MaxLogFileSize", 1024);
  std::filesystem::create_directory(Path() + ".bak");
  { std::ofstream(Path() + ".bak/x") << "x"; }
  UFileErrorLog log;
  ASSERT_EQ(log.Open(Path().c_str(), "w"), 0);
  for (int i = 0; i < 120; ++i) ASSERT_GT(log.Write("2, \\a.cpp, 1, C::M, first lines stay\n"), 0);
  log.Close();
  std::string text = Text();
  auto lines = Lines(text);
  int kept = 0;
  for (const auto& l : lines)
    if (l.find("first lines stay") != std::string::npos) ++kept;
  EXPECT_EQ(kept, 120);
}

TEST_F(HostLog, LevelAndLimitComeFromTheUsersSettings) {
  SetDword(HKEY_CURRENT_USER, kLogKey, "LogLevel", 31);
  UFileErrorLog log;
  ASSERT_EQ(log.Open(Path().c_str(), "w"), 0);
  EXPECT_EQ(log.GetLogLevel(), 31);
  log.Close();
  EXPECT_EQ(Text().find("current log level"), std::string::npos);  // a detail line: not at 31
}

// A file that may grow no more (the process's file size limit) makes the raw writer throw.
TEST_F(HostLog, AFailedRawWriteThrows) {
  UFileErrorLog log;
  ASSERT_EQ(log.Open(Path().c_str(), "w"), 0);
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  small.rlim_cur = std::filesystem::file_size(Path()) + 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string block(65536, 'x');
  try {
    log.WriteLogByte(block.data(), static_cast<int>(block.size()));
    ADD_FAILURE() << "no exception";
  } catch (const UException& e) {
    EXPECT_EQ(std::string(e.GetMessage()), "EXCEPTION - fwrite() failed (error), " + std::to_string(EFBIG));
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  log.Close();
}

}  // namespace
