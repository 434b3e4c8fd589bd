// Messages between processes: registered numbers shared by the user's
// processes, published windows found by title and reached by send, post and
// copy-data, and the peer check on both ends of the socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "msg/remote.h"
#include "temp_dir.h"
#include "win/event.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Seen {
  std::vector<UINT> messages;
  std::string copied;
  ULONG_PTR dwData = 0;
  DWORD thread = 0;
};

// Copy-data answers with its byte count, other messages with 2 * wParam + lParam, so the sender
// can tell that parameters and answer crossed intact. A window with this procedure needs a Seen as
// user data that lives until DestroyWindow returns, as WM_DESTROY is noted here too.
LRESULT Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* seen = static_cast<Seen*>(GetWindowUserData(hwnd));
  seen->messages.push_back(message);
  seen->thread = GetCurrentThreadId();
  if (message == WM_COPYDATA) {
    auto* cds = reinterpret_cast<COPYDATASTRUCT*>(lParam);
    // Copied during the call, as the pointer is not to be kept after it, and by length, as the
    // data may hold zero bytes.
    seen->copied.assign(static_cast<const char*>(cds->lpData), cds->cbData);
    seen->dwData = cds->dwData;
    return static_cast<LRESULT>(cds->cbData);
  }
  return static_cast<LRESULT>(wParam) * 2 + lParam;
}

// Gives the test a runtime folder of its own through XDG_RUNTIME_DIR, so its published sockets
// stay apart from those of the real session, and puts the old value back afterwards.
class RemoteMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    saved_ = old ? old : "";
    // Tells an unset variable from an empty one, since saved_ is empty for both.
    had_ = old != nullptr;
    setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    if (had_) setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
  }
  std::string WindowsFolder() const { return dir_.path() + "/q9/windows"; }

  // Runs work on another thread while this one answers its window's messages.
  template <typename Work>
  void WhileDispatching(Work work) {
    // A published window is answered by the thread that created it, so that thread must keep
    // dispatching while the blocking call runs on the other. The event is manual-reset and stays
    // set if the work ends before the wait begins. The join comes before the caller reads what the
    // work stored through its references.
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::thread t([&] {
      work();
      SetEvent(done);
    });
    EXPECT_EQ(q9msg::WaitDispatching(1, &done, 10000), WAIT_OBJECT_0);
    t.join();
    CloseHandle(done);
  }

  q9test::TempDir dir_;
  std::string saved_;
  bool had_ = false;
};

TEST_F(RemoteMessages, RegisteredNumbersAgreeAcrossProcessesAndIgnoreCase) {
  UINT a = RegisterWindowMessageA("WM_LOCATE_FIRST-{5C2E}");
  EXPECT_GE(a, 0xC000u);
  EXPECT_LE(a, 0xFFFFu);
  EXPECT_EQ(RegisterWindowMessageW(u"wm_locate_first-{5c2e}"), a);
  EXPECT_NE(RegisterWindowMessageA("WM_MULTIPLE_INSTANCE-{5C2E}"), a);
  EXPECT_EQ(RegisterWindowMessageA(""), 0u);
  EXPECT_EQ(RegisterWindowMessageA("two\nlines"), 0u);

  // A name first registered by another process gets that process's number here.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The child registers a name this process has not asked for yet, so the number cannot come from
  // anything remembered here. It leaves through _exit, which skips the exit handlers and
  // destructors it shares with the parent.
  pid_t child = ::fork();
  if (child == 0) {
    UINT n = RegisterWindowMessageA("Q9_SSLVPN_INFO");
    (void)!::write(fds[1], &n, sizeof n);
    ::_exit(0);
  }
  UINT fromChild = 0;
  ASSERT_EQ(::read(fds[0], &fromChild, sizeof fromChild), static_cast<ssize_t>(sizeof fromChild));
  ::waitpid(child, nullptr, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_GE(fromChild, 0xC000u);
  EXPECT_EQ(RegisterWindowMessageA("q9_sslvpn_info"), fromChild);
}

TEST_F(RemoteMessages, SendPostAndCopyDataRunOnTheWindowsThread) {
  Seen seen;
  HWND w = CreateMessageWindow(Proc, &seen);
  q9msg::PublishedWindow pub;
  DWORD id = pub.Publish(w, "Solictl");
  ASSERT_NE(id, 0u);
  EXPECT_EQ(pub.id(), id);
  // The socket's file name is the window's id in decimal; other tests build their paths from this.
  EXPECT_TRUE(std::filesystem::is_socket(WindowsFolder() + "/" + std::to_string(id)));

  LRESULT sent = 0, copied = 0;
  BOOL sentOk = FALSE, postedOk = FALSE, copyOk = FALSE;
  WhileDispatching([&] {
    // Proc answers 2 * 20 - 3 = 37.
    sentOk = q9msg::SendMessageTimeoutTo(id, WM_USER + 5, 20, -3, SMTO_ABORTIFHUNG | SMTO_BLOCK, 2000, &sent);
    postedOk = q9msg::PostMessageTo(id, WM_USER + 6, 0, 0);
    // The length is given because the text holds a zero byte: 3 leading bytes and the 8 characters
    // of " payload" make 11. A plain C string would stop after the first byte.
    std::string bytes("\x01\x00\x02 payload", 11);
    copyOk = q9msg::SendCopyDataTo(id, 77, 16, bytes.data(), static_cast<DWORD>(bytes.size()), 2000, &copied);
  });
  EXPECT_TRUE(sentOk);
  EXPECT_EQ(sent, 37);
  EXPECT_TRUE(postedOk);
  EXPECT_TRUE(copyOk);
  EXPECT_EQ(copied, 11);
  EXPECT_EQ(seen.copied, std::string("\x01\x00\x02 payload", 11));
  EXPECT_EQ(seen.dwData, 16u);
  EXPECT_EQ(seen.thread, GetCurrentThreadId());
  // The posted message is not waited for, so it may still be queued when the other thread is done;
  // it is dispatched here before the list is checked.
  MSG m;
  while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
  // A sent message may overtake a posted one, as sent messages run first.
  std::sort(seen.messages.begin(), seen.messages.end());
  EXPECT_EQ(seen.messages, (std::vector<UINT>{WM_COPYDATA, WM_USER + 5, WM_USER + 6}));
  pub.Unpublish();
  DestroyWindow(w);
}

TEST_F(RemoteMessages, WindowsAreFoundByTitleAndGoneOnceUnpublished) {
  Seen a, b;
  HWND wa = CreateMessageWindow(Proc, &a);
  HWND wb = CreateMessageWindow(Proc, &b);
  q9msg::PublishedWindow pa, pb;
  DWORD ida = pa.Publish(wa, "first");
  DWORD idb = pb.Publish(wb, "Solictl");
  ASSERT_NE(ida, 0u);
  ASSERT_NE(idb, 0u);
  // A PublishedWindow holds one window at a time: the second Publish fails and leaves the first in
  // place, as the enumeration below still finds ida.
  EXPECT_EQ(pa.Publish(wa, "again"), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);

  // A socket left by a process that died is dropped on the way.
  std::string stale = WindowsFolder() + "/4242";
  {
    // Closing a bound socket does not remove its file, which leaves a name with nobody listening
    // behind it.
    int s = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", stale.c_str());
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(s);
  }
  DWORD found = 0;
  std::vector<DWORD> all;
  WhileDispatching([&] {
    all = q9msg::EnumPublishedWindows();
    found = q9msg::FindPublishedWindow("Solictl", 500);
  });
  std::sort(all.begin(), all.end());
  std::vector<DWORD> expected{ida, idb};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all, expected);
  EXPECT_EQ(found, idb);
  EXPECT_FALSE(std::filesystem::exists(stale));

  pb.Unpublish();
  EXPECT_EQ(pb.id(), 0u);
  EXPECT_FALSE(q9msg::PostMessageTo(idb, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  // The window titled "first" is still published, so the search has to pass over a live window
  // before it ends with 0.
  WhileDispatching([&] { found = q9msg::FindPublishedWindow("Solictl", 500); });
  EXPECT_EQ(found, 0u);
  DestroyWindow(wa);
  DestroyWindow(wb);
}

TEST_F(RemoteMessages, AWindowWhoseThreadDoesNotAnswerIsGivenUpAtTheTime) {
  Seen seen;
  HWND w = CreateMessageWindow(Proc, &seen);  // this thread never pumps during the send
  q9msg::PublishedWindow pub;
  DWORD id = pub.Publish(w, "hung");
  ASSERT_NE(id, 0u);
  BOOL ok = TRUE;
  DWORD error = 0;
  auto start = Clock::now();
  std::thread t([&] {
    LRESULT r;
    ok = q9msg::SendMessageTimeoutTo(id, WM_USER, 1, 1, SMTO_ABORTIFHUNG, 200, &r);
    error = GetLastError();
  });
  t.join();
  auto took = Clock::now() - start;
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, ERROR_TIMEOUT);
  // The 200 ms must really be waited out, with 10 ms of slack; the three seconds allow for a
  // loaded machine.
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 3s);
  // The listener still waits for this thread; unpublishing answers it and ends.
  pub.Unpublish();
  // The message still ran, once, after its sender had given up: a send that timed out can take
  // effect later.
  EXPECT_EQ(seen.messages, (std::vector<UINT>{WM_USER}));
  DestroyWindow(w);
}

// Starts a Python script as the unprivileged account "nobody".
pid_t StartAsNobody(const std::string& script) {
  // exec keeps the process id, so the id returned is that of the Python process itself. Exit code
  // 127 means that setpriv could not be started. The caller has to wait for the child.
  pid_t child = ::fork();
  if (child == 0) {
    ::execlp("setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
             script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return child;
}

int RunAsNobody(const std::string& script) {
  int status = 0;
  ::waitpid(StartAsNobody(script), &status, 0);
  // -1 marks a script ended by a signal, a value no exit code can have.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(RemoteMessages, PeersOfAnotherUserAreRefusedOnBothEnds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Seen seen;
  HWND w = CreateMessageWindow(Proc, &seen);
  q9msg::PublishedWindow pub;
  DWORD id = pub.Publish(w, "mine");
  ASSERT_NE(id, 0u);
  // Let the other account reach the socket itself; the peer check must stop it.
  std::string path = WindowsFolder() + "/" + std::to_string(id);
  ::chmod(dir_.path().c_str(), 0711);
  ::chmod((dir_.path() + "/q9").c_str(), 0711);
  ::chmod(WindowsFolder().c_str(), 0711);
  ::chmod(path.c_str(), 0777);
  // connect stands outside the try, so a socket that cannot be reached ends the script with an
  // error code and fails the test. After that, a closed connection, an error or three seconds of
  // silence gives 0, and reply bytes give 3.
  std::string request = "import socket,struct,sys\n"
                        "s=socket.socket(socket.AF_UNIX,socket.SOCK_SEQPACKET)\n"
                        "s.settimeout(3)\n"
                        "s.connect('" + path + "')\n"
                        "try:\n"
                        "  s.send(struct.pack('<IIIIQQQI',0x4D573951,1,0x401,0,0,0,0,0))\n"
                        "  d=s.recv(100)\n"
                        "except OSError:\n  d=b''\n"
                        "sys.exit(0 if d==b'' else 3)\n";
  EXPECT_EQ(RunAsNobody(request), 0);
  EXPECT_TRUE(seen.messages.empty());

  // A listener of another account put where a window's socket belongs is not talked to.
  q9test::TempDir other;
  ::chmod(other.path().c_str(), 0777);
  std::string foreign = other.path() + "/sock";
  // The socket is renamed into the windows folder once it listens, so its appearance there means
  // that a connection is possible. The script never accepts or answers.
  std::string listen = "import socket,os,time\n"
                       "s=socket.socket(socket.AF_UNIX,socket.SOCK_SEQPACKET)\n"
                       "s.bind('" + foreign + "')\ns.listen(4)\n"
                       "os.rename('" + foreign + "','" + WindowsFolder() + "/777')\n"
                       "time.sleep(3)\n";
  ::chmod(WindowsFolder().c_str(), 0733);  // the other account may put its socket there
  pid_t child = StartAsNobody(listen);  // the other account may put its socket there
  auto deadline = Clock::now() + 5s;
  while (!std::filesystem::exists(WindowsFolder() + "/777") && Clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ::chmod(WindowsFolder().c_str(), 0700);
  LRESULT r = 0;
  EXPECT_FALSE(q9msg::SendMessageTimeoutTo(777, WM_USER, 0, 0, 0, 500, &r));
  // Access denied, not a timeout: the refusal does not depend on the listener staying silent for
  // the 500 ms.
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  ::chmod(dir_.path().c_str(), 0700);
  pub.Unpublish();
  DestroyWindow(w);
}

TEST_F(RemoteMessages, PostingToAListenersSocketChecksThatProcess) {
  Seen seen;
  HWND w = CreateMessageWindow(Proc, &seen);
  q9msg::PublishedWindow pub;
  DWORD id = pub.Publish(w, "by path");
  ASSERT_NE(id, 0u);
  const std::string path = WindowsFolder() + "/" + std::to_string(id);
  BOOL posted = FALSE, otherProcess = TRUE, notAWindow = TRUE, gone = TRUE;
  DWORD otherError = 0, notAWindowError = 0, goneError = 0;
  WhileDispatching([&] {
    posted = q9msg::PostMessageToListener(path.c_str(), ::getpid(), WM_USER + 52, 0, 0);
    // The socket is the right one, but its listener is this process and not the parent, so the
    // given id does not match.
    otherProcess = q9msg::PostMessageToListener(path.c_str(), ::getppid(), WM_USER + 52, 0, 0);
    // Read right after its call and on the same thread, as the last error is kept per thread and
    // the next call may replace it.
    otherError = GetLastError();
    // The file name is a valid id, but the folder is q9 and not q9/windows.
    notAWindow = q9msg::PostMessageToListener((dir_.path() + "/q9/" + std::to_string(id)).c_str(), ::getpid(),
                                              WM_USER + 52, 0, 0);
    notAWindowError = GetLastError();
    gone = q9msg::PostMessageToListener((WindowsFolder() + "/1").c_str(), ::getpid(), WM_USER + 52, 0, 0);
    goneError = GetLastError();
  });
  MSG m;
  while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
  EXPECT_TRUE(posted);
  EXPECT_EQ(seen.messages, (std::vector<UINT>{WM_USER + 52}));
  EXPECT_FALSE(otherProcess);
  EXPECT_EQ(otherError, ERROR_ACCESS_DENIED);
  EXPECT_FALSE(notAWindow);
  EXPECT_EQ(notAWindowError, ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_FALSE(gone);
  EXPECT_EQ(goneError, ERROR_INVALID_WINDOW_HANDLE);
  pub.Unpublish();
  DestroyWindow(w);
}

TEST_F(RemoteMessages, RootPostsToAnotherUsersListener) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The other account's listener, where its windows' sockets are: it takes one post.
  q9test::TempDir other;
  ::chmod(other.path().c_str(), 0777);
  const std::string folder = other.path() + "/windows", path = folder + "/4242", got = other.path() + "/got";
  // Renaming after listen makes the file's appearance mean ready. A connection closed without data
  // is passed over, so a caller that hangs up before sending does not use up the one post. The
  // script then writes down the second and third 32-bit numbers of the request.
  std::string listen = "import os,socket,struct\n"
                       "os.mkdir('" + folder + "',0o700)\n"
                       "s=socket.socket(socket.AF_UNIX,socket.SOCK_SEQPACKET)\n"
                       "s.bind('" + path + ".part')\ns.listen(4)\n"
                       "os.rename('" + path + ".part','" + path + "')\n"
                       "s.settimeout(10)\n"
                       "while True:\n"
                       "  c,_=s.accept()\n  d=c.recv(200)\n"
                       "  if d: break\n"
                       "c.send(struct.pack('<IIQ',0x4D573951,0,1))\n"
                       "open('" + got + "','w').write('%d %d' % struct.unpack_from('<II',d,4))\n";
  pid_t child = StartAsNobody(listen);
  auto deadline = Clock::now() + 10s;
  while (!std::filesystem::exists(path) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // The listener is python itself, which setpriv's exec makes of the child: the child's id.
  EXPECT_FALSE(q9msg::PostMessageToListener(path.c_str(), child + 1000000, WM_USER + 52, 0, 0));
  EXPECT_TRUE(q9msg::PostMessageToListener(path.c_str(), child, WM_USER + 52, 0, 0)) << GetLastError();
  int status = 0;
  ::waitpid(child, &status, 0);
  // A post carries 2 as its second number, and 1076 is WM_USER + 52 = 1024 + 52. The file is read
  // after waitpid, when the script has finished writing it.
  EXPECT_EQ(q9test::ReadText(got), "2 1076");
}

}  // namespace
