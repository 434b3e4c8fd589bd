/*
 * Checks cabinet extraction end to end through the FDI calls, using cabinets built in a temporary
 * directory. The fixture packs two files and creates a context over thin POSIX callbacks. Each
 * extraction carries a Trace through FDICopy's user pointer to Notify, which logs the event and
 * steers the run by its return value. The tests then compare the log, the extracted files and the
 * error record that the context shares with the fixture. A last test looks up the module and its
 * entry points by name.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "cabinet/fdi.h"
#include "test_pki.h"

using namespace q9cab;

namespace {

void* Alloc(ULONG cb) { return std::malloc(cb); }
void Free(void* p) { std::free(p); }
INT_PTR Open(char* file, int flags, int mode) { return ::open(file, flags | O_CLOEXEC, mode); }
// A failed read returns -1, which turns into the largest UINT here rather than a short count.
UINT Read(INT_PTR hf, void* pv, UINT cb) { return static_cast<UINT>(::read(static_cast<int>(hf), pv, cb)); }
UINT Write(INT_PTR hf, void* pv, UINT cb) { return static_cast<UINT>(::write(static_cast<int>(hf), pv, cb)); }
int Close(INT_PTR hf) { return ::close(static_cast<int>(hf)); }
long Seek(INT_PTR hf, long dist, int whence) { return static_cast<long>(::lseek(static_cast<int>(hf), dist, whence)); }

struct Trace {
  std::string outDir;
  std::vector<std::string> events;
  int abortAtCopy = -1;  // index of the copy request to abort, -1 none
  int skipAtCopy = -1;
  int copies = 0;
};

// For a copy request the answer is a handle to write to, 0 to skip the file or -1 to abort. A
// failed open also yields -1 and therefore aborts the run.
INT_PTR Notify(FDINOTIFICATIONTYPE type, FDINOTIFICATION* n) {
  auto* run = static_cast<Trace*>(n->pv);
  switch (type) {
    case fdintCABINET_INFO:
      run->events.push_back("info");
      return 0;
    case fdintCOPY_FILE: {
      // Counted before the skip and abort checks, so indexes follow cabinet order from 0 and
      // include skipped files.
      int index = run->copies++;
      run->events.push_back("copy " + std::string(n->psz1) + " " + std::to_string(n->cb));
      if (index == run->abortAtCopy) return -1;
      if (index == run->skipAtCopy) return 0;
      std::string name = n->psz1;
      // Flattens the stored path, so "sub\b.txt" becomes "sub_b.txt" and no subdirectory has to
      // exist.
      for (char& c : name) if (c == '\\') c = '_';
      return ::open((run->outDir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    // The handle opened for the copy comes back here, and this callback has to close it.
    case fdintCLOSE_FILE_INFO:
      run->events.push_back("close " + std::string(n->psz1) + " attribs " + std::to_string(n->attribs));
      ::close(static_cast<int>(n->hf));
      return TRUE;
    default:
      return 0;
  }
}

class FdiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src = tmp.path() + "/src";
    q9test::WriteFile(src + "/a.txt", "alpha\n");
    std::string big;
    // Gives 108890 bytes, more than the 32 KB one cabinet data block can hold, so extraction must
    // join several blocks.
    for (int i = 0; i < 20000; ++i) big += std::to_string(i) + "\n";
    q9test::WriteFile(src + "/sub/b.txt", big);
    cab = tmp.path() + "/x.cab";
    ASSERT_TRUE(q9test::MakeCabinet(cab, src, {"a.txt", "sub/b.txt"}));
    ctx = FDICreate(Alloc, Free, Open, Read, Write, Close, Seek, cpu80386, &erf);
    ASSERT_NE(ctx, nullptr);
  }
  void TearDown() override {
    // A failed assertion in SetUp can leave the context null.
    if (ctx) FDIDestroy(ctx);
  }
  // FDI takes the folder and the file name separately, hence the trailing slash. Output goes to
  // the temporary directory whatever folder the cabinet is in.
  BOOL Copy(const std::string& dir, const std::string& name, Trace& run) {
    run.outDir = tmp.path();
    std::string folder = dir + "/";
    return FDICopy(ctx, const_cast<char*>(name.c_str()), folder.data(), 0, Notify, nullptr, &run);
  }
  q9test::TempDir tmp;
  std::string src, cab;
  // Handed to FDICreate by address, so it must outlive the context.
  ERF erf{};
  HFDI ctx = nullptr;
};

TEST_F(FdiTest, NotifiesCabinetThenEachFileCopyAndCloseInOrder) {
  Trace run;
  ASSERT_TRUE(Copy(tmp.path(), "x.cab", run));
  std::string bigSize = std::to_string(q9test::ReadFile(src + "/sub/b.txt").size());
  // "alpha\n" is 6 bytes, and 32 is 0x20, the DOS archive attribute.
  EXPECT_EQ(run.events, (std::vector<std::string>{"info", "copy a.txt 6", "close a.txt attribs 32",
                                                  "copy sub\\b.txt " + bigSize, "close sub\\b.txt attribs 32"}));
  EXPECT_EQ(q9test::ReadFile(tmp.path() + "/a.txt"), "alpha\n");
  EXPECT_EQ(q9test::ReadFile(tmp.path() + "/sub_b.txt"), q9test::ReadFile(src + "/sub/b.txt"));
}

TEST_F(FdiTest, CopyAnswersSteerTheExtraction) {
  Trace skip;
  skip.skipAtCopy = 0;
  ASSERT_TRUE(Copy(tmp.path(), "x.cab", skip));
  // One less than the five events of a full run, because a skipped file gets no close
  // notification.
  EXPECT_EQ(skip.events.size(), 4u);  // info, copy (skipped), copy, close
  EXPECT_EQ(::access((tmp.path() + "/a.txt").c_str(), F_OK), -1);

  Trace abort;
  // Index 1 is the second file, so a.txt is extracted before the abort and the log ends on a copy
  // with no close.
  abort.abortAtCopy = 1;
  EXPECT_FALSE(Copy(tmp.path(), "x.cab", abort));
  EXPECT_EQ(erf.erfOper, FDIERROR_USER_ABORT);
  EXPECT_EQ(abort.events.back(), "copy sub\\b.txt " + std::to_string(q9test::ReadFile(src + "/sub/b.txt").size()));
}

TEST_F(FdiTest, IsCabinetReadsTheHeaderAndKeepsThePosition) {
  int fd = ::open(cab.c_str(), O_RDONLY);
  FDICABINETINFO info{};
  // A plain descriptor serves as the handle because the Read and Seek callbacks cast it straight
  // back.
  ASSERT_TRUE(FDIIsCabinet(ctx, fd, &info));
  EXPECT_EQ(info.cFiles, 2);
  // A cabinet folder is a compression unit, not a directory, so "sub" adds nothing to this count.
  EXPECT_EQ(info.cFolders, 1);
  EXPECT_EQ(info.cbCabinet, static_cast<long>(q9test::ReadFile(cab).size()));
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
  ::close(fd);
  std::string text = tmp.path() + "/text.cab";
  q9test::WriteFile(text, "this is plain text, not a cabinet at all");
  fd = ::open(text.c_str(), O_RDONLY);
  EXPECT_FALSE(FDIIsCabinet(ctx, fd, &info));
  ::close(fd);
}

TEST_F(FdiTest, BrokenOrMissingCabinetsFailWithTheirErrors) {
  struct Case {
    std::string name;
    std::string data;  // empty: no file
    int oper;
  };
  std::string whole = q9test::ReadFile(cab);
  std::string corrupt = whole;
  // XOR with a nonzero value changes every byte of the second half but keeps the length, which
  // sets this case apart from the truncated one.
  for (std::size_t i = whole.size() / 2; i < whole.size(); ++i) corrupt[i] = static_cast<char>(corrupt[i] ^ 0xA5);
  const Case cases[] = {
      {"missing.cab", "", FDIERROR_CABINET_NOT_FOUND},
      {"text.cab", "plain text that is long enough to be read as a header", FDIERROR_NOT_A_CABINET},
      {"truncated.cab", whole.substr(0, whole.size() / 2), FDIERROR_CORRUPT_CABINET},
      {"corrupt.cab", corrupt, FDIERROR_MDI_FAIL},
  };
  for (const auto& c : cases) {
    if (!c.data.empty()) q9test::WriteFile(tmp.path() + "/" + c.name, c.data);
    Trace run;
    // All cases share one record, so an error left from the previous case could satisfy the checks
    // below.
    erf = {};
    EXPECT_FALSE(Copy(tmp.path(), c.name, run)) << c.name;
    EXPECT_TRUE(erf.fError) << c.name;
    EXPECT_EQ(erf.erfOper, c.oper) << c.name;
  }
}

TEST(CabinetModule, LoadsByNameWithTheFourEntryPoints) {
  HMODULE m = q9cab::LoadLibraryA("CABINET");
  ASSERT_NE(m, nullptr);
  for (const char* e : {"FDICreate", "FDICopy", "FDIIsCabinet", "FDIDestroy"}) EXPECT_NE(q9cab::GetProcAddress(m, e), nullptr) << e;
  // FCICreate belongs to the compression side of the API, which this module does not export.
  EXPECT_EQ(q9cab::GetProcAddress(m, "FCICreate"), nullptr);
  EXPECT_EQ(q9cab::LoadLibraryA("notcabinet"), nullptr);
  EXPECT_TRUE(q9cab::FreeLibrary(m));
}

}  // namespace
