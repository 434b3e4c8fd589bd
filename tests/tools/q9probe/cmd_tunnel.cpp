// Commands over the tunnel transport: a socket channel opened through the
// process event handler.
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "m_neterrors.h"
#include "probe.h"
#include "u_eventhandler.h"
#include "u_socketchannel.h"

namespace {

std::string Trimmed(const CString& text) {
  std::string s = text.str();
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

long Number(const std::string& text, long lo, long hi) {
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  return end && !*end && !text.empty() && v >= lo && v <= hi ? v : -1;
}

// q9probe connect HOST PORT [--timeout MS]: prints "connected ADDRESS" or
// "failed CODE TEXT" with the deepest cause (the socket's error when it holds one).
int Connect(const q9probe::Args& args) {
  if (args.size() != 2 && args.size() != 4) return q9probe::Fail(87, "usage: connect HOST PORT [--timeout MS]");
  long port = Number(args[1], 1, 65535);
  if (port < 0) return q9probe::Fail(87, "PORT must be a number from 1 to 65535");
  long timeout = -1;
  if (args.size() == 4) {
    if (args[2] != "--timeout") return q9probe::Fail(87, "usage: connect HOST PORT [--timeout MS]");
    timeout = Number(args[3], 1, 3600L * 1000);
    if (timeout < 0) return q9probe::Fail(87, "MS must be a number of milliseconds");
  }

  USocketEx socket;
  USocketChannel channel(&socket);
  UPropertyList list;
  list.setValue("TunnelHost", args[0].c_str());
  list.setValue("TunnelPort", args[1].c_str());
  channel.setProperties(list);

  // The time-out cancels the open from a second thread, as a user's cancel would.
  std::mutex m;
  std::condition_variable cv;
  bool done = false, timedOut = false;
  std::thread timer;
  if (timeout > 0) {
    timer = std::thread([&] {
      std::unique_lock<std::mutex> lock(m);
      if (cv.wait_for(lock, std::chrono::milliseconds(timeout), [&] { return done; })) return;
      timedOut = true;
      lock.unlock();
      socket.close(true);
    });
  }
  int r = channel.Open();
  {
    std::lock_guard<std::mutex> lock(m);
    done = true;
  }
  cv.notify_all();
  if (timer.joinable()) timer.join();

  if (r == 0) {
    std::printf("connected %s\n", socket.getIPAddressText().GetString());
    channel.Close();
    return 0;
  }
  if (timedOut) return q9probe::Fail(WSAETIMEDOUT, Trimmed(GetNetworkErrorText(WSAETIMEDOUT)));
  if (socket.m_iErrorCode != 0) return q9probe::Fail(socket.m_iErrorCode, Trimmed(socket.m_csErrorText));
  return q9probe::Fail(channel.getLastError(), Trimmed(channel.getLastErrorText()));
}

}  // namespace

Q9PROBE_COMMAND("connect", "HOST PORT [--timeout MS]", Connect);
