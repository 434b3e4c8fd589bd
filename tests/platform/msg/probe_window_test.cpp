// q9probe window: a window published by the tool is found by title, and a
// message the tool posts reaches a window of this process with its parameters.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "message_pump.h"
#include "msg/remote.h"
#include "probe_run.h"
#include "temp_dir.h"

namespace {

struct Posted {
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};

LRESULT Record(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == 4242) static_cast<std::vector<Posted>*>(GetWindowUserData(hwnd))->push_back({message, wParam, lParam});
  return 0;
}

TEST(ProbeWindow, PublishesAWindowAndPostsAMessageToOne) {
  q9test::TempDir dir;
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  const std::string env = "XDG_RUNTIME_DIR=" + dir.path();
  std::vector<Posted> posted;
  HWND window = CreateMessageWindow(Record, &posted);
  q9msg::PublishedWindow published;
  DWORD id = published.Publish(window, "Probe target");
  ASSERT_NE(id, 0u);
  std::string out;
  // The tool waits for the window's answer while this thread runs its messages.
  q9test::RunCommand(env + " " + q9test::ShellQuote(q9test::ToolPath("q9probe")) +
                         " window post 'Probe target' 4242 7 0x10 >/dev/null 2>&1 &",
                     nullptr);
  ASSERT_TRUE(q9test::PumpUntil([&] { return !posted.empty(); }));
  EXPECT_EQ(posted[0].wParam, 7u);
  EXPECT_EQ(posted[0].lParam, 16);

  int rc = -1;
  EXPECT_EQ(q9test::RunProbe({"window", "post", "No such window", "1"}, &rc, env), "failed 1400 no window No such window\n");
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(q9test::RunProbe({"window", "publish", "x"}, &rc, env), "failed 87 usage: window publish TITLE SECONDS\n");

  // Published for longer than a loaded machine takes to start the tool and
  // answer; ended here once found.
  std::string pid;
  q9test::RunCommand(env + " " + q9test::ShellQuote(q9test::ToolPath("q9probe")) +
                         " window publish 'Stand-in' 120 >/dev/null 2>&1 & echo $!",
                     &pid);
  DWORD found = 0;
  EXPECT_TRUE(q9test::PumpUntil([&] { return (found = q9msg::FindPublishedWindow("Stand-in", 2000)) != 0; }, 60000));
  if (const int tool = std::atoi(pid.c_str()); tool > 0) ::kill(tool, SIGTERM);
  published.Unpublish();
  DestroyWindow(window);
  ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
