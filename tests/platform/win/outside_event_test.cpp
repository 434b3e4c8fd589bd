// Named events that another process owns (a FIFO it reads in the user's
// runtime folder) and the runtime folder itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "scoped_env.h"
#include "temp_dir.h"
#include "win/event.h"
#include "win/userenv.h"

namespace {

// Each test gets a fresh temporary folder as XDG_RUNTIME_DIR, so events_ is dir_/q9/events. A test
// plays the owner by making a file there itself, then opens it by its Windows name through
// OpenEventA.
class OutsideEvent : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = std::make_unique<q9test::ScopedEnv>("XDG_RUNTIME_DIR", dir_.path());
    events_ = win::RuntimeSubFolder("events");
    ASSERT_EQ(events_, dir_.path() + "/q9/events");
  }
  void TearDown() override { runtime_.reset(); }
  q9test::TempDir dir_;
  std::unique_ptr<q9test::ScopedEnv> runtime_;
  std::string events_;
};

TEST_F(OutsideEvent, SetWritesOneByteToTheOwnersFifo) {
  std::string fifo = events_ + "/DIALSERVER_EXIT_610cb63f";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // O_NONBLOCK opens the read end at once. A blocking open would wait for a writer, and this same
  // thread opens the writer further down.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  HANDLE e = OpenEventA(EVENT_MODIFY_STATE, FALSE, "Global\\DIALSERVER_EXIT_610cb63f");
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(SetEvent(e));
  EXPECT_TRUE(SetEvent(e));
  char buf[8];
  // Two SetEvent calls leave two bytes; the 8-byte buffer has room to show a surplus.
  EXPECT_EQ(::read(reader, buf, sizeof buf), 2);
  // Having been set twice does not make this handle signalled to its own process.
  EXPECT_EQ(WaitForSingleObject(e, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  // The owner goes: setting fails, and the process is not ended by SIGPIPE.
  ::close(reader);
  EXPECT_FALSE(SetEvent(e));
  EXPECT_TRUE(CloseHandle(e));
}

TEST_F(OutsideEvent, WithoutAnOwnerOrWithAFileThatIsNoFifoNothingOpens) {
  SetLastError(0);
  EXPECT_EQ(OpenEventA(EVENT_MODIFY_STATE, FALSE, "Q9SecureDesktopEvent"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(::mkfifo((events_ + "/Q9SecureDesktopEvent").c_str(), 0600), 0);  // nobody reads it
  // A FIFO that exists but has no reader gives the same error as a missing one.
  EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "Q9SecureDesktopEvent"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  std::ofstream(events_ + "/plain") << "x";
  EXPECT_EQ(OpenEventA(EVENT_MODIFY_STATE, FALSE, "plain"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(OpenEventA(EVENT_MODIFY_STATE, FALSE, ""), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(OutsideEvent, NamesBecomeFileNamesWithinTheFolder) {
  EXPECT_EQ(win::SharedObjectFileName("Global\\STANDALONE-{A1}"), "STANDALONE-{A1}");
  // The Local prefix goes, then the slash, the backslash and the space each become an underscore.
  EXPECT_EQ(win::SharedObjectFileName("Local\\a/b\\c d"), "a_b_c_d");
  // Replacing the first dot is enough to stop the name meaning the parent folder.
  EXPECT_EQ(win::SharedObjectFileName(".."), "_.");
  EXPECT_EQ(win::SharedObjectFileName(""), "");
}

TEST_F(OutsideEvent, ARuntimeFolderOthersCanWriteIsRefused) {
  ASSERT_EQ(::chmod((dir_.path() + "/q9").c_str(), 0777), 0);
  SetLastError(0);
  // Refusal is an empty path plus the error code; mode 0700 brings the folder back.
  EXPECT_EQ(win::RuntimeFolder(), "");
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  ASSERT_EQ(::chmod((dir_.path() + "/q9").c_str(), 0700), 0);
  EXPECT_EQ(win::RuntimeFolder(), dir_.path() + "/q9");
}

}  // namespace
