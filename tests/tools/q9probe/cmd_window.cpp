// Windows of the message layer that the user's processes publish:
//   q9probe window publish TITLE SECONDS: a window of that title (the stand-in
//     of another program's window, such as the control program's "Solictl")
//     published for that many seconds; prints "published ID" once it is up.
//   q9probe window post TITLE MESSAGE [WPARAM [LPARAM]]: queues the message for
//     the first published window of that title; prints "posted ID".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "msg/remote.h"
#include "msg/window.h"
#include "probe.h"

namespace {

bool Number(const std::string& text, unsigned long long max, unsigned long long* value) {
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (text.empty() || *end || text[0] == '-' || v > max) return false;
  *value = v;
  return true;
}

LRESULT QuietProc(HWND, UINT, WPARAM, LPARAM) { return 0; }

int Publish(const q9probe::Args& args) {
  unsigned long long seconds = 0;
  if (args.size() != 3 || !Number(args[2], 86400, &seconds)) return q9probe::Fail(87, "usage: window publish TITLE SECONDS");
  HWND window = CreateMessageWindow(QuietProc, nullptr);
  q9msg::PublishedWindow published;
  DWORD id = window ? published.Publish(window, args[1].c_str()) : 0;
  if (!id) return q9probe::Fail(GetLastError(), "cannot publish " + args[1]);
  std::printf("published %u\n", static_cast<unsigned>(id));
  std::fflush(stdout);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) q9msg::WaitDispatching(0, nullptr, 100);
  published.Unpublish();
  DestroyWindow(window);
  return 0;
}

int Post(const q9probe::Args& args) {
  unsigned long long message = 0, wParam = 0, lParam = 0;
  if (args.size() < 3 || args.size() > 5 || !Number(args[2], 0xFFFFFFFFull, &message) ||
      (args.size() > 3 && !Number(args[3], ~0ull, &wParam)) || (args.size() > 4 && !Number(args[4], ~0ull, &lParam)))
    return q9probe::Fail(87, "usage: window post TITLE MESSAGE [WPARAM [LPARAM]]");
  DWORD id = q9msg::FindPublishedWindow(args[1].c_str(), 2000);
  if (!id) return q9probe::Fail(1400, "no window " + args[1]);
  if (!q9msg::PostMessageTo(id, static_cast<UINT>(message), static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam)))
    return q9probe::Fail(GetLastError(), "cannot post to " + args[1]);
  std::printf("posted %u\n", static_cast<unsigned>(id));
  return 0;
}

int WindowCommand(const q9probe::Args& args) {
  if (!args.empty() && args[0] == "publish") return Publish(args);
  if (!args.empty() && args[0] == "post") return Post(args);
  return q9probe::Fail(87, "usage: window publish TITLE SECONDS | window post TITLE MESSAGE [WPARAM [LPARAM]]");
}

}  // namespace

Q9PROBE_COMMAND("window", "publish TITLE SECONDS | post TITLE MESSAGE [WPARAM [LPARAM]]", WindowCommand);
