// Crash handling: the exception texts, and children that fail with the
// client's filter installed: one dump of the documented name and one log line.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "client_env.h"
#include "crash_handler.h"
#include "probe_run.h"
#include "process/process.h"

namespace {

using namespace std::chrono_literals;

// Checks what a crash leaves behind. One table compares exception records with their texts
// directly. The other tests start a child program that fails in a named way, wait for it to end,
// and then read its dump files and log lines from the test's directory. The Crash fixture ties
// these steps together: Run must come first, because it creates the files and stores the process
// id that NamePattern looks for in the dump names. ReadDump and Word take a dump apart.
struct TextCase {
  DWORD code;
  std::vector<ULONG_PTR> info;
  const char* text;
};

// Names each case in the test list by its expected text.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.text; }

class ExceptionTexts : public ::testing::TestWithParam<TextCase> {};

TEST_P(ExceptionTexts, DescribeTheCodeAndTheAccess) {
  const TextCase& c = GetParam();
  EXCEPTION_RECORD r{};
  r.ExceptionCode = c.code;
  // The count tells the text function how many values it may read, so a case with an empty list
  // has no access details.
  r.NumberParameters = static_cast<DWORD>(c.info.size());
  for (std::size_t i = 0; i < c.info.size(); ++i) r.ExceptionInformation[i] = c.info[i];
  EXPECT_STREQ(ExceptionCodeText(&r), c.text);
}

// In the two cases with access details the first value is the kind of access: 0 reads, 1 writes, 8
// executes. Any other kind, like the 3 here, leaves the text at the bare code. The second value is
// the address, printed in lower-case hexadecimal. The last two codes have no text of their own.
INSTANTIATE_TEST_SUITE_P(
    Table, ExceptionTexts,
    ::testing::Values(
        TextCase{0x80000002, {}, "Data type misalignment"}, TextCase{0x80000003, {}, "Breakpoint"},
        TextCase{0x80000004, {}, "Single instruction executed"},
        TextCase{0xC0000005, {1, 0x10}, "Access violation. Writing data at address 0x10"},
        TextCase{0xC0000005, {0, 0xDEADBEEF}, "Access violation. Reading data at address 0xdeadbeef"},
        TextCase{0xC0000005, {8, 0x7f00aa}, "Access violation. DEP violation at address 0x7f00aa"},
        TextCase{0xC0000005, {3, 0x10}, "Access violation"},
        TextCase{0xC0000006, {0, 0x1000}, "In page error. Reading data at address 0x1000"},
        TextCase{0xC0000008, {}, "Invalid handle specified"}, TextCase{0xC000001D, {}, "Illegal instruction"},
        TextCase{0xC0000025, {}, "Noncontinuable exception"}, TextCase{0xC0000026, {}, "Invalid disposition"},
        TextCase{0xC000008C, {}, "Array bounds exceeded"},
        TextCase{0xC000008D, {}, "Floating point: denormal operand"},
        TextCase{0xC000008E, {}, "Floating point: division by zero"},
        TextCase{0xC000008F, {}, "Floating point: inexact result"},
        TextCase{0xC0000090, {}, "Floating point: invalid operation"},
        TextCase{0xC0000091, {}, "Floating point: overflow"}, TextCase{0xC0000092, {}, "Floating point: stack check"},
        TextCase{0xC0000093, {}, "Floating point: underflow"}, TextCase{0xC0000094, {}, "Division by zero"},
        TextCase{0xC0000095, {}, "Overflow"}, TextCase{0xC0000096, {}, "Priveleged instruction"},
        TextCase{0xC00000FD, {}, "Stack overflow"}, TextCase{0xC0000135, {}, "Unable to locate DLL"},
        TextCase{0xC0000138, {}, "Ordinal not found"}, TextCase{0xC0000139, {}, "Entry point not found"},
        TextCase{0xC0000142, {}, "DLL initialization failed"}, TextCase{0xC06D007E, {}, "Module not found"},
        TextCase{0xC06D007F, {}, "Procedure not found"}, TextCase{0xE06D7363, {}, "Unknown exception"},
        TextCase{0x40000015, {}, "Unknown exception"}));

TEST(ExceptionTextsOfNothing, ANullRecordIsUnknown) { EXPECT_STREQ(ExceptionCodeText(nullptr), "Unknown exception"); }

// The sections of a dump by tag.
std::map<std::string, std::string> ReadDump(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::string d = s.str();
  std::map<std::string, std::string> sections;
  // The length of 8 is needed because the mark holds a zero byte. A file that does not start with
  // it gives an empty map, so the checks on its sections fail.
  if (d.compare(0, 8, std::string("Q9DUMP\0\1", 8)) != 0) return sections;
  // A section is a tag of 4 bytes, a length of 4 bytes and then the data. The condition makes sure
  // that a tag and length can be read in full.
  for (std::size_t at = 8; at + 8 <= d.size();) {
    std::uint32_t len;
    std::memcpy(&len, d.data() + at + 4, 4);
    // A section that claims more bytes than are left ends the reading. Those before it are kept.
    if (at + 8 + len > d.size()) break;
    sections[d.substr(at, 4)] = d.substr(at + 8, len);
    at += 8 + len;
  }
  return sections;
}

std::uint64_t Word(const std::string& section, int i) {
  std::uint64_t v = 0;
  // A section too short for word i gives 0: 16 bytes hold words 0 and 1, and word 2 reads as 0.
  // The bytes are copied because they need not be aligned for a 64-bit read.
  if (section.size() >= static_cast<std::size_t>(i + 1) * 8) std::memcpy(&v, section.data() + i * 8, 8);
  return v;
}

// Runs one child per test and finds what it left in the directory that the base fixture provides.
class Crash : public ClientEnvTest {
 protected:
  // Runs the child in a mode; its exit code (128 + signal when a signal ended it).
  int Run(const std::string& mode, const std::vector<std::string>& prefix = {}) {
    // The prefix goes before the program, so a command such as env can set variables and then run
    // the child with its mode.
    std::vector<std::string> args = prefix;
    args.push_back(Q9_CRASH_CHILD);
    args.push_back(mode);
    q9proc::StartOptions options;
    options.searchPath = true;
    options.discardErrors = true;
    EXPECT_EQ(child_.Start(args, options), 0);
    // The id also holds when env starts the child, because env replaces itself with the program
    // and keeps the process id.
    pid_ = child_.Pid();
    // A child still running after 60 seconds gives -1, which matches none of the expected codes.
    return child_.Wait(60s) == q9proc::WaitResult::Exited ? child_.ExitCode() : -1;
  }
  std::vector<std::string> Dumps() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      if (e.path().filename().string().rfind("Q9CORE", 0) == 0) names.push_back(e.path().filename().string());
    // A directory is listed in no fixed order, so the names are sorted to give the same result on
    // each run.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Picks out the filter's own lines from the rest of the log. With no log file the list is empty.
  std::vector<std::string> CrashLines() const {
    std::ifstream in(dir_.path() + "/logterminal.txt");
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
      if (l.find("UNHANDLED EXCEPTION!!!") != std::string::npos) lines.push_back(l);
    return lines;
  }
  // Groups 1 to 3 are the date, 4 to 6 the time, 7 the milliseconds, 8 the thread and 9 the
  // address in 16 upper-case digits. The process id is matched literally, so this must be called
  // after Run.
  std::regex NamePattern() const {
    return std::regex("Q9CORE-(\\d{4})(\\d{2})(\\d{2})-(\\d{2})(\\d{2})(\\d{2})-(\\d{3})-" + std::to_string(pid_) +
                      "-(\\d+)-([0-9A-F]{16})\\.dmp");
  }

  q9proc::Process child_;
  pid_t pid_ = 0;
};

TEST_F(Crash, AWriteToAddress16LeavesOneDumpAndOneErrorLine) {
  // The filter does not swallow the fault: the process still ends by its signal, which is reported
  // as 128 plus the signal's number.
  EXPECT_EQ(Run("write"), 128 + SIGSEGV);
  std::vector<std::string> dumps = Dumps();
  ASSERT_EQ(dumps.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(dumps[0], m, NamePattern())) << dumps[0];
  std::vector<std::string> lines = CrashLines();
  ASSERT_EQ(lines.size(), 1u);
  // "date,time, pid,tid,module, level, file, line, function, text"
  std::regex line("\\d{4}-\\d{2}-\\d{2},[ \\d]\\d:\\d{2}:\\d{2}:\\d{3}, " + std::to_string(pid_) +
                  ",(\\d+),Standalone, 1, \\\\crash_handler\\.cpp, \\d+, SEH_Filter, UNHANDLED EXCEPTION!!! Look for "
                  "Q9CORE\\*\\.dmp files\\. Address: 0x([0-9a-f]+)\\. Code: 0xc0000005 - Access violation\\. Writing "
                  "data at address 0x10\\r?");
  std::smatch l;
  ASSERT_TRUE(std::regex_match(lines[0], l, line)) << lines[0];
  EXPECT_EQ(l[1].str(), m[8].str());                                               // the thread
  // The name pads the address to 16 upper-case digits and the log line writes it short in lower
  // case, so they are compared as numbers.
  EXPECT_EQ(std::stoull(l[2].str(), nullptr, 16), std::stoull(m[9].str(), nullptr, 16));  // the address
  // The dump holds the fault, the registers, the memory map and the stack.
  auto sections = ReadDump(dir_.path() + "/" + dumps[0]);
  ASSERT_EQ(sections.count("INFO"), 1u);
  // The words used here are 0 for the signal, 2 for the exception code, 4 for the address, 5 for
  // the kind of access and 6 for the process id.
  EXPECT_EQ(Word(sections["INFO"], 0), static_cast<std::uint64_t>(SIGSEGV));
  EXPECT_EQ(Word(sections["INFO"], 2), 0xC0000005u);
  EXPECT_EQ(Word(sections["INFO"], 4), 0x10u);
  EXPECT_EQ(Word(sections["INFO"], 5), 1u);  // a write
  EXPECT_EQ(Word(sections["INFO"], 6), static_cast<std::uint64_t>(pid_));
  EXPECT_FALSE(sections["REGS"].empty());
  EXPECT_NE(sections["MAPS"].find("crash_child"), std::string::npos);
  EXPECT_GT(sections["STCK"].size(), 8u);
  // Only the owner may read or write the dump, as it holds a copy of the process's stack.
  EXPECT_EQ(std::filesystem::status(dir_.path() + "/" + dumps[0]).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The mode must be one the child knows, since it answers any other with exit code 2 and no crash.
struct FaultCase {
  const char* mode;
  int signal;
  const char* text;  // the end of the log line
};

// Crash is already a test class, so only the parameter interface is added. TestWithParam would
// bring in a second test base.
class Faults : public Crash, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Faults, EachSignalIsDescribedByItsCode) {
  const FaultCase& c = GetParam();
  EXPECT_EQ(Run(c.mode), 128 + c.signal);
  EXPECT_EQ(Dumps().size(), 1u);
  std::vector<std::string> lines = CrashLines();
  ASSERT_EQ(lines.size(), 1u);
  std::string line = lines[0];
  // Reading by lines leaves a carriage return at the end, which would spoil the comparison of the
  // line's end.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // The size is checked first: for a shorter line the subtraction would wrap round to a huge
  // position and compare would throw.
  EXPECT_TRUE(line.size() >= std::strlen(c.text) && line.compare(line.size() - std::strlen(c.text), std::string::npos,
                                                                c.text) == 0)
      << line;
}

// The child divides its argument count by that count less 2, which is 2 / 0 when it gets one mode.
// A stack run out arrives as SIGSEGV like a bad read, yet must be told apart by its code. The last
// argument names the tests after their modes.
INSTANTIATE_TEST_SUITE_P(
    Table, Faults,
    ::testing::Values(FaultCase{"read", SIGSEGV, "Code: 0xc0000005 - Access violation. Reading data at address 0x20"},
                      FaultCase{"exec", SIGSEGV, "Address: 0x30. Code: 0xc0000005 - Access violation. DEP violation at address 0x30"},
                      FaultCase{"divide", SIGFPE, "Code: 0xc0000094 - Division by zero"},
                      FaultCase{"stack", SIGSEGV, "Code: 0xc00000fd - Stack overflow"},
                      FaultCase{"abort", SIGABRT, "Code: 0x40000015 - Unknown exception"}),
    [](const ::testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.mode); });

// The child's threads wait for each other before they write to the same address, so their faults
// come close together. Both get a log line, but only one dump is left.
TEST_F(Crash, TwoThreadsFailingTogetherLeaveOneDumpAndTwoLines) {
  EXPECT_EQ(Run("threads"), 128 + SIGSEGV);
  EXPECT_EQ(Dumps().size(), 1u);
  EXPECT_EQ(CrashLines().size(), 2u);
}

// The log level governs only the line. A dump must not depend on it, or a silenced log would leave
// no trace of a crash.
TEST_F(Crash, ALevelOfZeroGetsNoLineButTheDumpIsWritten) {
  EXPECT_EQ(Run("silent"), 128 + SIGSEGV);
  EXPECT_EQ(Dumps().size(), 1u);
  EXPECT_TRUE(CrashLines().empty());
}

TEST_F(Crash, WithoutExceptionInformationOnlyTheLineIsWritten) {
  // The child calls the filter itself with a null pointer. The filter returns, so the program ends
  // normally with 0.
  EXPECT_EQ(Run("invalid"), 0);
  EXPECT_TRUE(Dumps().empty());
  std::vector<std::string> lines = CrashLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(", SEH_Filter, UNHANDLED EXCEPTION!!! Invalid exception info."), std::string::npos);
}

TEST_F(Crash, AnExistingDumpIsNeverOverwritten) {
  // The clock stands still, so a second dump of the same thread and address
  // has the first's name; another thread's dump gets its own.
  std::string fakeTime;
  // The library lies in a folder named after the machine's architecture, so the folders of
  // /usr/lib are searched for it.
  for (const auto& e : std::filesystem::directory_iterator("/usr/lib"))
    if (std::filesystem::exists(e.path() / "faketime/libfaketime.so.1")) fakeTime = e.path() / "faketime/libfaketime.so.1";
  ASSERT_FALSE(fakeTime.empty()) << "libfaketime (package faketime) is missing";
  // The preloaded library comes before the address sanitizer's, which would refuse to start
  // without the first option. Leak checking is off so that it cannot change the exit code of 0.
  EXPECT_EQ(Run("frozen", {"env", "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0",
                           "FAKETIME=2026-03-04 05:06:07", "LD_PRELOAD=" + fakeTime}),
            0);
  std::vector<std::string> dumps = Dumps();
  // The child asks for three dumps: two from its main thread, which share a name, and one from
  // another thread. Two files remain.
  ASSERT_EQ(dumps.size(), 2u);
  for (const std::string& name : dumps) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(name, m, NamePattern())) << name;
    EXPECT_EQ(m[1].str() + m[2].str() + m[3].str(), "20260304");
    EXPECT_EQ(m[4].str() + m[5].str() + m[6].str(), "050607");
    // The address is the made-up 0x1234 that the child puts into its record, padded to 16 digits.
    EXPECT_EQ(m[9].str(), "0000000000001234");
  }
  EXPECT_NE(dumps[0], dumps[1]);
}

}  // namespace
