// A program for the closing actions' tests, copied under the names and into
// the folders a test needs.
//
//   close_helper obey|ignore|window READY_FILE
//
// obey: SIGTERM ends it. ignore: it ignores SIGTERM. window: it publishes a
// message-layer window the way the client's main window does and leaves when
// that window gets the exit request 1076 (writing "exit request" to
// READY_FILE.exit first); SIGTERM ends it too. Once it runs as asked it
// writes its process id to READY_FILE (renamed into place, so the file is
// whole when it is there).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "msg/remote.h"
#include "msg/window.h"

namespace {

std::string g_ready;

void Publish(const std::string& path, const std::string& text) {
  std::string part = path + ".part";
  std::ofstream(part) << text;
  std::rename(part.c_str(), path.c_str());
}

LRESULT WindowProc(HWND, UINT message, WPARAM, LPARAM) {
  if (message == WM_USER + 52) {
    Publish(g_ready + ".exit", "exit request\n");
    PostQuitMessage(0);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string mode = argv[1];
  g_ready = argv[2];
  if (mode == "ignore") ::signal(SIGTERM, SIG_IGN);
  if (mode == "window") {
    HWND window = CreateMessageWindow(WindowProc, nullptr);
    q9msg::PublishedWindow published;
    if (!window || !published.Publish(window, "Close helper")) return 3;
    Publish(g_ready, std::to_string(::getpid()) + "\n");
    int code = q9msg::RunMessageLoop();
    published.Unpublish();
    DestroyWindow(window);
    return code;
  }
  if (mode != "obey" && mode != "ignore") return 2;
  Publish(g_ready, std::to_string(::getpid()) + "\n");
  for (;;) ::pause();
}
