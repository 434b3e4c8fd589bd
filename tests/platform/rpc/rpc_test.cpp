// The local RPC layer: fields checked against their frame, frames and binds
// as a server meets them from a raw socket, contexts and their rundown,
// peer credentials, and the client's time-outs.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "registry/registry.h"
#include "rpc/rpc.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace {

using q9rpc::Binding;
using q9rpc::Call;
using q9rpc::ContextUse;
using q9rpc::InterfaceId;
using q9rpc::Reader;
using q9rpc::Server;
using q9rpc::Writer;
using Bytes = std::vector<std::uint8_t>;

// The uuid is fixed and only the version varies, so TestId(2) is the same interface with another
// major version, which the server under test must refuse to bind.
InterfaceId TestId(std::uint16_t major = 1, std::uint16_t minor = 0) {
  InterfaceId id;
  InterfaceId::Parse("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", major, minor, &id);
  return id;
}

// --- fields --------------------------------------------------------------------

enum Field { kW, kA, kBytes4, kU32 };

// Each input starts with a little-endian 32-bit count. For strings it counts the units including
// the final zero: {2, 0, 0, 0, 'a', 0, 0, 0} is two 16-bit units, the letter and its zero. For
// byte fields it counts the bytes.
struct FieldCase {
  const char* name;
  Field field;
  Bytes input;
  bool ok;    // the read succeeds
  bool done;  // and nothing is left over
};

class Fields : public ::testing::TestWithParam<FieldCase> {};

TEST_P(Fields, AreCheckedAgainstTheFrame) {
  const FieldCase& c = GetParam();
  Reader r(c.input.data(), c.input.size());
  std::u16string w;
  std::string a;
  Bytes b;
  std::uint32_t u = 0;
  // The byte field is read with a limit of 4, so five bytes fail even when all five are in the
  // frame.
  bool ok = c.field == kW ? r.WString(&w) : c.field == kA ? r.AString(&a) : c.field == kBytes4 ? r.Bytes(&b, 4) : r.U32(&u);
  EXPECT_EQ(ok, c.ok);
  // A failed read must not look finished, even where it used up the input: a W string with count
  // zero consists of its four count bytes alone, and Done() still has to be false.
  EXPECT_EQ(r.Done(), c.done);
}

// The A strings must be well-formed UTF-8: C3 A9 is one character in two bytes, C0 80 an overlong
// zero, ED A0 80 a surrogate, and E2 opens a three-byte sequence that the final zero cuts short. A
// zero is accepted only as the last counted unit, so a count of 3 over 'a', 0, 0 fails although
// the string ends in zero.
INSTANTIATE_TEST_SUITE_P(
    Rpc, Fields,
    ::testing::Values(
        FieldCase{"WString", kW, {2, 0, 0, 0, 'a', 0, 0, 0}, true, true},
        FieldCase{"WStringEmpty", kW, {1, 0, 0, 0, 0, 0}, true, true},
        FieldCase{"WStringWithoutZero", kW, {2, 0, 0, 0, 'a', 0, 'b', 0}, false, false},
        FieldCase{"WStringZeroInside", kW, {3, 0, 0, 0, 'a', 0, 0, 0, 0, 0}, false, false},
        FieldCase{"WStringCountZero", kW, {0, 0, 0, 0}, false, false},
        FieldCase{"WStringBeyondFrame", kW, {9, 0, 0, 0, 'a', 0, 0, 0}, false, false},
        FieldCase{"WStringHalfUnit", kW, {2, 0, 0, 0, 'a', 0, 0}, false, false},
        FieldCase{"WStringHugeCount", kW, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0}, false, false},
        FieldCase{"WStringBytesLeftOver", kW, {1, 0, 0, 0, 0, 0, 7}, true, false},
        FieldCase{"AString", kA, {3, 0, 0, 0, 0xC3, 0xA9, 0}, true, true},
        FieldCase{"AStringOverlong", kA, {3, 0, 0, 0, 0xC0, 0x80, 0}, false, false},
        FieldCase{"AStringSurrogate", kA, {4, 0, 0, 0, 0xED, 0xA0, 0x80, 0}, false, false},
        FieldCase{"AStringCutSequence", kA, {2, 0, 0, 0, 0xE2, 0}, false, false},
        FieldCase{"AStringWithoutZero", kA, {2, 0, 0, 0, 'a', 'b'}, false, false},
        FieldCase{"AStringZeroInside", kA, {3, 0, 0, 0, 'a', 0, 0}, false, false},
        FieldCase{"BytesAtLimit", kBytes4, {4, 0, 0, 0, 1, 2, 3, 4}, true, true},
        FieldCase{"BytesOverLimit", kBytes4, {5, 0, 0, 0, 1, 2, 3, 4, 5}, false, false},
        FieldCase{"BytesBeyondFrame", kBytes4, {3, 0, 0, 0, 1}, false, false},
        FieldCase{"U32Short", kU32, {1, 2, 3}, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The fields are read back in the order they were written. Done() at the end shows that both sides
// agree on the size of every field, not only on the values compared below.
TEST(Rpc, WriterAndReaderAgree) {
  Writer w;
  w.U8(7);
  w.U16(0xBEEF);
  w.I32(-5);
  w.U64(0x0102030405060708ULL);
  w.WString(u"printer01 \u00e9\u4e2d");
  w.AString("caf\xc3\xa9");
  w.Bytes("\x01\x02", 2);
  Reader r(w.bytes().data(), w.bytes().size());
  std::uint8_t u8;
  std::uint16_t u16;
  std::int32_t i32;
  std::uint64_t u64;
  std::u16string ws;
  std::string as;
  Bytes b;
  // The chain stops at the first read that fails, and the assertion then leaves the test before
  // variables that were never filled are compared.
  ASSERT_TRUE(r.U8(&u8) && r.U16(&u16) && r.I32(&i32) && r.U64(&u64) && r.WString(&ws) && r.AString(&as) &&
              r.Bytes(&b, 16));
  EXPECT_TRUE(r.Done());
  EXPECT_EQ(u16, 0xBEEF);
  EXPECT_EQ(i32, -5);
  EXPECT_EQ(u64, 0x0102030405060708ULL);
  EXPECT_EQ(ws, u"printer01 \u00e9\u4e2d");
  EXPECT_EQ(as, "caf\xc3\xa9");
  EXPECT_EQ(b, (Bytes{1, 2}));
}

// --- a server on a private endpoint folder -----------------------------------

class Scene {
 public:
  // A Scene has to exist before a test listens, binds or asks for an endpoint's path, because the
  // endpoint folder is taken from the registry that this constructor redirects into the temporary
  // directory.
  Scene() {
    ::setenv("Q9_REGISTRY_ROOT", dir_.path().c_str(), 1);
    ::chmod(dir_.path().c_str(), 0755);  // other users reach the endpoints in it
    // The folder is only named here, not made. Tests that bind a socket by hand before any server
    // has listened create it themselves.
    folder_ = dir_ / "rpc";
    // The size counts the terminating zero, as REG_SZ data does.
    RegSetKeyValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess", "RpcEndpointFolder", REG_SZ,
                    folder_.c_str(), static_cast<DWORD>(folder_.size() + 1));
  }
  std::string Path(const std::string& endpoint) const { return folder_ + "/" + endpoint; }
  const std::string& folder() const { return folder_; }

 private:
  q9test::TempDir dir_;
  std::string folder_;
};

// The interface of the tests: 0 opens a context, 1 echoes a W and an A string
// on a context, 2 closes the context, 3 sleeps the given milliseconds, 4 says
// who called.
struct Counter {
  // The callbacks write here from the server's side while the test reads, hence the atomics. The
  // interface keeps a plain pointer to the Counter, so a test declares it before its Server: it is
  // then destroyed after the Server.
  std::atomic<int> opened{0};
  std::atomic<int> rundowns{0};
  std::atomic<int> securityCalls{0};
  // What the security callback returns: 0 admits the peer, and another value is the status its
  // bind fails with. It has to be set before the client connects.
  std::atomic<long> refuse{0};
  // Several fields that belong together, so it is read and written under peerLock rather than as
  // an atomic.
  q9rpc::PeerCredentials lastPeer;
  std::mutex peerLock;
};

// A procedure's index is its number on the wire. Five are set up, so 4 is the last valid number
// and a call of 9 is out of range.
q9rpc::Interface TestInterface(Counter* counter, std::size_t maxMessage = q9rpc::kDefaultMaxMessage) {
  q9rpc::Interface i;
  i.id = TestId();
  i.maxMessage = maxMessage;
  i.procedures.resize(5);
  i.procedures[0].run = [counter](Call& call) -> long {
    if (!call.in().Done()) return q9rpc::RPC_X_BAD_STUB_DATA;
    // The context holds its own serial number: 1 for the first opened, 2 for the second. Procedure
    // 1 sends that number back, which lets a test tell which context a handle led to.
    call.NewContext(std::make_shared<int>(++counter->opened));
    return 0;
  };
  // With kIn the server resolves the handle before the procedure runs, and answers a null or
  // unknown one itself. The procedure below relies on this when it dereferences the context
  // without a check.
  i.procedures[1].context = ContextUse::kIn;
  i.procedures[1].run = [](Call& call) -> long {
    std::u16string w;
    std::string a;
    // Done() is part of the check: arguments that are too long are refused with the same status as
    // those that are too short.
    if (!call.in().WString(&w) || !call.in().AString(&a) || !call.in().Done()) return q9rpc::RPC_X_BAD_STUB_DATA;
    call.out().I32(*static_cast<int*>(call.context().get()));
    call.out().WString(w);
    call.out().AString(a);
    return 0;
  };
  i.procedures[2].context = ContextUse::kIn;
  i.procedures[2].run = [](Call& call) -> long {
    // A context closed this way is not run down later, and the client's handle comes back as 0.
    call.CloseContext();
    return 0;
  };
  i.procedures[3].run = [](Call& call) -> long {
    std::uint32_t ms = 0;
    if (!call.in().U32(&ms) || !call.in().Done()) return q9rpc::RPC_X_BAD_STUB_DATA;
    // The sleep holds up this connection's answer only; calls on other connections go on
    // meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    call.out().U32(ms);
    return 0;
  };
  i.procedures[4].run = [](Call& call) -> long {
    // The answer is two 32-bit values, 8 bytes in all. The time-out test uses that size to tell it
    // from the 4 bytes of procedure 3.
    call.out().U32(static_cast<std::uint32_t>(call.peer().uid));
    call.out().U32(static_cast<std::uint32_t>(call.peer().pid));
    return 0;
  };
  i.rundown = [counter](const std::shared_ptr<void>&) { ++counter->rundowns; };
  // Runs for the bind and not again for the calls that follow on the connection. The peer is
  // stored before the answer is given, so a refused peer is recorded too.
  i.security = [counter](const q9rpc::PeerCredentials& peer) -> long {
    ++counter->securityCalls;
    std::lock_guard<std::mutex> lock(counter->peerLock);
    counter->lastPeer = peer;
    return counter->refuse.load();
  };
  return i;
}

// A raw connection to an endpoint, for frames the client would never send.
class Raw {
 public:
  explicit Raw(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The structure was zeroed and the copy stops one byte short of the field, so the path stays
    // terminated. A path longer than that would be cut.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      // Marks the object as unconnected for ok(), and keeps the destructor from closing the
      // descriptor a second time.
      fd_ = -1;
    }
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // The server may already have closed its end. MSG_NOSIGNAL turns that into a failed send instead
  // of a SIGPIPE that would end the test program; the test then sees it in Status() or Closed().
  void Send(const Bytes& b) { ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL); }
  // The status of the next answer; -1 when the connection closed (or nothing came in time).
  long Status(int timeoutMs = 3000) {
    // An answer starts with 16 bytes: the length, the status and eight more. The first loop
    // collects these, since a stream may deliver them in pieces. The time-out applies to each
    // wait, not to the whole answer.
    Bytes b;
    while (b.size() < 16) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) return -1;
      std::uint8_t buf[256];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return -1;
      b.insert(b.end(), buf, buf + n);
    }
    std::uint32_t length = 0, status = 0;
    std::memcpy(&length, b.data(), 4);
    std::memcpy(&status, b.data() + 4, 4);
    Bytes rest(b.begin() + 16, b.end());
    // The length leaves out its own four bytes but counts the other 12 of the header, so length -
    // 12 bytes of payload follow. An answer without output has length 12 and nothing more to read.
    // The payload is drained so that the next Status() starts at a new frame.
    while (rest.size() < length - 12) {
      std::uint8_t buf[256];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      rest.insert(rest.end(), buf, buf + n);
    }
    return static_cast<long>(status);
  }
  // Whether the server closed the connection within the time.
  bool Closed(int timeoutMs = 3000) {
    // The end of the stream also makes the descriptor readable, so poll alone does not decide.
    // Only a recv that yields no byte means closed; a byte that does arrive is consumed, and the
    // connection counts as open.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    std::uint8_t b;
    return ::recv(fd_, &b, 1, MSG_DONTWAIT) <= 0;
  }

 private:
  int fd_;
};

// The length covers the procedure number (2), the context (8) and the payload, but not itself. An
// empty payload gives 10. A lengthDelta makes the frame lie about its size: -4 announces 6, less
// than the header, and a positive one announces bytes that never come.
Bytes Request(std::uint16_t opnum, std::uint64_t context, const Bytes& payload, long lengthDelta = 0) {
  Bytes f;
  std::uint32_t length = static_cast<std::uint32_t>(static_cast<long>(2 + 8 + payload.size()) + lengthDelta);
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  f.push_back(static_cast<std::uint8_t>(opnum));
  f.push_back(static_cast<std::uint8_t>(opnum >> 8));
  for (int i = 0; i < 8; ++i) f.push_back(static_cast<std::uint8_t>(context >> (8 * i)));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// The 16 bytes of the uuid, then major and minor as little-endian 16-bit values: 20 bytes. The
// short bind among the cases below has 19.
Bytes BindPayload(const InterfaceId& id) {
  Bytes p(id.uuid.begin(), id.uuid.end());
  p.insert(p.end(), {static_cast<std::uint8_t>(id.major), static_cast<std::uint8_t>(id.major >> 8),
                     static_cast<std::uint8_t>(id.minor), static_cast<std::uint8_t>(id.minor >> 8)});
  return p;
}

// The arguments of procedure 1, in the order in which it reads them.
Bytes Echo(const std::u16string& w, const std::string& a) {
  Writer x;
  x.WString(w);
  x.AString(a);
  return x.bytes();
}

// With bindFirst the connection is bound and one context opened before the frame is sent; without
// it the frame is the first thing the server receives.
struct FrameCase {
  const char* name;
  bool bindFirst;
  Bytes frame;
  long status;  // -1: no answer, the connection just ends
  bool closes;
};

class Frames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(Frames, AreAnsweredOrEndTheConnection) {
  const FrameCase& c = GetParam();
  Scene scene;
  Counter counter;
  Server::Options options;
  // A frame that is begun but not finished must end the connection after this time. It lies far
  // below the 3 s that Status() and Closed() wait, so the unfinished frame is given up while the
  // test is still watching.
  options.frameTimeoutMs = 300;
  Server server(options);
  // The limit of 1024 lets a payload of 1100 bytes exceed it. The overlong bind has only 200, well
  // within the limit, and must be refused for being no valid bind.
  server.Register(TestInterface(&counter, 1024));
  ASSERT_EQ(server.Listen("FramesEndpoint"), 0);
  Raw raw(scene.Path("FramesEndpoint"));
  ASSERT_TRUE(raw.ok());
  if (c.bindFirst) {
    raw.Send(Request(q9rpc::kBindOpnum, 0, BindPayload(TestId())));
    ASSERT_EQ(raw.Status(), 0);
    // A context for the calls that need one.
    raw.Send(Request(0, 0, {}));
    // The handle in this answer is not looked at. The cases count on the first context of a
    // connection having handle 1, while 0 is the null handle and 77 one that was never given out.
    ASSERT_EQ(raw.Status(), 0);
  }
  raw.Send(c.frame);
  EXPECT_EQ(raw.Status(), c.status);
  // Where the connection must close, the wait ends as soon as it does, so 3 s is only a bound.
  // Where it must stay open the whole wait passes, so that one is short. Status() gives -1 for a
  // silent connection as well as for a closed one, and this line tells the two apart.
  EXPECT_EQ(raw.Closed(c.closes ? 3000 : 200), c.closes);
}

// 14 bytes: a count and two 16-bit units for the W string, a count and two bytes for the A string.
const Bytes kEcho = Echo(u"a", "b");

// Errors of framing or binding end the connection, because the server can no longer rely on where
// the next frame starts or on who is bound. Errors inside a well-formed call, such as a wrong
// procedure number, bad arguments or a bad context, are answered and leave it open.
INSTANTIATE_TEST_SUITE_P(
    Rpc, Frames,
    ::testing::Values(
        FrameCase{"CallBeforeBind", false, Request(1, 1, kEcho), q9rpc::RPC_S_PROTOCOL_ERROR, true},
        FrameCase{"BindUnknownInterface", false, Request(q9rpc::kBindOpnum, 0, BindPayload(TestId(2))),
                  q9rpc::RPC_S_UNKNOWN_IF, true},
        FrameCase{"BindShort", false, Request(q9rpc::kBindOpnum, 0, Bytes(19)), q9rpc::RPC_S_PROTOCOL_ERROR, true},
        FrameCase{"BindTooLong", false, Request(q9rpc::kBindOpnum, 0, Bytes(200)), q9rpc::RPC_S_PROTOCOL_ERROR,
                  true},
        FrameCase{"SecondBind", true, Request(q9rpc::kBindOpnum, 0, BindPayload(TestId())),
                  q9rpc::RPC_S_PROTOCOL_ERROR, true},
        FrameCase{"Echo", true, Request(1, 1, kEcho), 0, false},
        FrameCase{"UnknownProcedure", true, Request(9, 1, {}), q9rpc::RPC_S_PROCNUM_OUT_OF_RANGE, false},
        FrameCase{"ArgumentsShort", true, Request(1, 1, Bytes(kEcho.begin(), kEcho.end() - 1)),
                  q9rpc::RPC_X_BAD_STUB_DATA, false},
        FrameCase{"ArgumentsLeftOver",
                  true,
                  [] {
                    // Both strings are intact and one byte follows them, so only the procedure's
                    // Done() check can refuse the call.
                    Bytes b = kEcho;
                    b.push_back(0);
                    return Request(1, 1, b);
                  }(),
                  q9rpc::RPC_X_BAD_STUB_DATA, false},
        FrameCase{"NullContext", true, Request(1, 0, kEcho), q9rpc::RPC_X_SS_IN_NULL_CONTEXT, false},
        FrameCase{"UnknownContext", true, Request(1, 77, kEcho), q9rpc::RPC_X_SS_CONTEXT_MISMATCH, false},
        FrameCase{"FrameOverTheLimit", true, Request(1, 1, Bytes(1100)), q9rpc::RPC_S_PROTOCOL_ERROR, true},
        FrameCase{"LengthBelowTheHeader", true, Request(1, 1, {}, -4), q9rpc::RPC_S_PROTOCOL_ERROR, true},
        FrameCase{"FrameNeverFinished", true, Request(1, 1, kEcho, 40), -1, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Rpc, ClientCallsWithContextsThatEndWithTheirConnection) {
  Scene scene;
  Counter counter;
  Server server;
  server.Register(TestInterface(&counter));
  ASSERT_EQ(server.Listen("ContextEndpoint"), 0);
  std::uint64_t first = 0, second = 0, other = 0;
  {
    // The block ends the life of both clients, and with it their connections, before the rundowns
    // are counted.
    Binding client("ContextEndpoint", TestId());
    Bytes out;
    ASSERT_EQ(client.Call(0, 0, Writer(), &out, &first), 0);
    ASSERT_EQ(client.Call(0, 0, Writer(), &out, &second), 0);
    ASSERT_NE(first, 0u);
    ASSERT_NE(first, second);
    Writer echo;
    echo.WString(u"printer01");
    echo.AString("host");
    ASSERT_EQ(client.Call(1, second, echo, &out), 0);
    Reader r(out.data(), out.size());
    std::int32_t which = 0;
    std::u16string w;
    std::string a;
    ASSERT_TRUE(r.I32(&which) && r.WString(&w) && r.AString(&a) && r.Done());
    // The second context was used, so its serial number 2 comes back, not the 1 of the first.
    EXPECT_EQ(which, 2);
    EXPECT_EQ(w, u"printer01");
    EXPECT_EQ(a, "host");
    // Starts at a value no answer would leave there, so the 0 below must have been written by the
    // call.
    std::uint64_t after = 99;
    ASSERT_EQ(client.Call(2, first, Writer(), &out, &after), 0);
    EXPECT_EQ(after, 0u);
    // A closed handle is refused just as one that never existed.
    EXPECT_EQ(client.Call(1, first, echo, &out), q9rpc::RPC_X_SS_CONTEXT_MISMATCH);
    // Another connection does not know this one's contexts.
    Binding stranger("ContextEndpoint", TestId());
    EXPECT_EQ(stranger.Call(1, second, echo, &out), q9rpc::RPC_X_SS_CONTEXT_MISMATCH);
    ASSERT_EQ(stranger.Call(0, 0, Writer(), &out, &other), 0);
    EXPECT_EQ(counter.rundowns.load(), 0);
  }
  // Both clients went: the contexts left open were run down, the closed one not.
  EXPECT_TRUE(q9test::WaitUntil([&] { return counter.rundowns.load() == 2; }));
  EXPECT_EQ(counter.rundowns.load(), 2);
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.Stop(), q9rpc::RPC_S_NOT_LISTENING);
}

TEST(Rpc, StopRunsDownWhatClientsHold) {
  Scene scene;
  Counter counter;
  Server server;
  server.Register(TestInterface(&counter));
  ASSERT_EQ(server.Listen("StopEndpoint"), 0);
  Binding client("StopEndpoint", TestId());
  Bytes out;
  std::uint64_t context = 0;
  ASSERT_EQ(client.Call(0, 0, Writer(), &out, &context), 0);
  EXPECT_EQ(server.Stop(), 0);
  // Read without waiting: Stop() may return only after the rundowns are done, although the client
  // is still connected.
  EXPECT_EQ(counter.rundowns.load(), 1);
  struct stat st {};
  EXPECT_NE(::lstat(scene.Path("StopEndpoint").c_str(), &st), 0);  // the socket went too
}

TEST(Rpc, WaitReturnsOnceStopped) {
  Scene scene;
  Counter counter;
  Server server;
  server.Register(TestInterface(&counter));
  server.Wait();  // not listening: at once
  ASSERT_EQ(server.Listen("WaitEndpoint"), 0);
  // Set by the waiting thread and read by this one.
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    server.Wait();
    returned = true;
  });
  Binding client("WaitEndpoint", TestId());
  Bytes out;
  // The answered call shows that the server is serving at the moment the flag is checked.
  EXPECT_EQ(client.Call(4, 0, Writer(), &out), 0);
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(server.Stop(), 0);
  // A Wait() that missed the stop would hang the test here.
  waiter.join();
  EXPECT_TRUE(returned.load());
}

TEST(Rpc, OneConnectionsSlowCallDoesNotHoldAnother) {
  Scene scene;
  Counter counter;
  Server server;
  server.Register(TestInterface(&counter));
  ASSERT_EQ(server.Listen("SlowEndpoint"), 0);
  // Each side has its own Binding, since a Binding's calls share one connection.
  Binding slow("SlowEndpoint", TestId());
  std::thread t([&] {
    Writer w;
    w.U32(6000);
    Bytes out;
    // Expects success after 6 s with the default options, so the client's default time-out has to
    // be longer than that.
    EXPECT_EQ(slow.Call(3, 0, w, &out), 0);
  });
  Binding quick("SlowEndpoint", TestId());
  Writer w;
  w.U32(0);
  Bytes out;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(quick.Call(3, 0, w, &out), 0);
  // A call that waited for the slow one would take its 6 s.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3000));
  // The thread uses slow by reference, so it must end before slow is destroyed.
  t.join();
}

// --- endpoints --------------------------------------------------------------------

TEST(Rpc, EndpointsAreNamesInTheFolderAndHeldOnce) {
  Scene scene;
  Counter counter;
  std::string path;
  // A name must stay a single plain component of the folder: separators would lead out of it or
  // below it, and the dots name directories.
  for (const char* bad : {"", ".", "..", "a/b", "a b", "../x"}) EXPECT_FALSE(q9rpc::EndpointPath(bad, &path)) << bad;
  ASSERT_TRUE(q9rpc::EndpointPath("Q9DialerRpcEndPoint", &path));
  EXPECT_EQ(path, scene.Path("Q9DialerRpcEndPoint"));
  Server first, second;
  first.Register(TestInterface(&counter));
  second.Register(TestInterface(&counter));
  ASSERT_EQ(first.Listen("Held"), 0);
  // A failed Listen() leaves the server usable; the same object listens successfully further down.
  EXPECT_EQ(second.Listen("Held"), q9rpc::RPC_S_DUPLICATE_ENDPOINT);
  EXPECT_EQ(second.Listen("a/b"), q9rpc::RPC_S_INVALID_ENDPOINT_FORMAT);
  // A socket left by a server that ended is taken over.
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, scene.Path("Stale").c_str(), sizeof a.sun_path - 1);
  // The bind leaves a name in the folder which closing the descriptor does not remove. The folder
  // exists by now because the first server has listened in it.
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(stale);
  EXPECT_EQ(second.Listen("Stale"), 0);
  // A folder that others may write is refused.
  Server third;
  third.Register(TestInterface(&counter));
  ::chmod(scene.folder().c_str(), 0777);
  EXPECT_EQ(third.Listen("Open"), q9rpc::RPC_S_ACCESS_DENIED);
  ::chmod(scene.folder().c_str(), 0755);
}

// --- peer credentials ---------------------------------------------------------------

// Runs f in a child process as the user nobody; its exit code (-1 when it could not run).
int AsNobody(const std::function<int()>& f) {
  // Only the calling thread exists in the child, so the server that answers f is the parent's.
  // What f changes in memory is lost; its exit code is all that comes back, and that keeps just 8
  // bits, so f returns small numbers rather than statuses.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first: once the user is no longer root, the process could not change its
    // group. _exit skips the parent's exit handlers and destructors, which the child has
    // inherited.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(120);
    ::_exit(f());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

struct PeerCase {
  const char* name;
  bool otherUser;  // the client runs as nobody
  long refuse;     // what the security callback answers
  // For the other user this is the child's exit code, in which 5 stands for RPC_S_ACCESS_DENIED.
  long expected;   // the client's result
};

class Peers : public ::testing::TestWithParam<PeerCase> {};

TEST_P(Peers, ReachTheSecurityCallback) {
  const PeerCase& c = GetParam();
  if (c.otherUser && ::geteuid() != 0) GTEST_SKIP() << "needs root to call as another user";
  Scene scene;
  Counter counter;
  counter.refuse = c.refuse;
  Server server;
  server.Register(TestInterface(&counter));
  ASSERT_EQ(server.Listen("PeerEndpoint"), 0);
  std::string path = scene.Path("PeerEndpoint");
  long result;
  if (c.otherUser) {
    // Both frames are built before the fork, so the child need not allocate for them while another
    // thread's lock may have been copied in its locked state.
    const Bytes bind = Request(q9rpc::kBindOpnum, 0, BindPayload(TestId())), call = Request(4, 0, {});
    // Little more than system calls in the child: bind and call 4.
    result = AsNobody([&] {
      Raw raw(path);
      if (!raw.ok()) return 100;
      raw.Send(bind);
      long s = raw.Status();
      // The codes from 100 up tell the failed step apart: 100 no connection, 101 a bind refused
      // for another reason, 102 a failed call.
      if (s != 0) return s == q9rpc::RPC_S_ACCESS_DENIED ? 5 : 101;
      raw.Send(call);
      return raw.Status() == 0 ? 0 : 102;
    });
  } else {
    Binding client("PeerEndpoint", TestId());
    Bytes out;
    result = client.Call(4, 0, Writer(), &out);
    if (result == 0) {
      Reader r(out.data(), out.size());
      std::uint32_t uid = 0, pid = 0;
      ASSERT_TRUE(r.U32(&uid) && r.U32(&pid) && r.Done());
      // Client and server share this process, so the credentials the server took from the socket
      // must be the test's own.
      EXPECT_EQ(uid, ::geteuid());
      EXPECT_EQ(pid, static_cast<std::uint32_t>(::getpid()));
    }
  }
  EXPECT_EQ(result, c.expected);
  // One bind and one call make one question to the callback. A refused client must not quietly try
  // again either, as that would count 2.
  EXPECT_EQ(counter.securityCalls.load(), 1);
  std::lock_guard<std::mutex> lock(counter.peerLock);
  EXPECT_EQ(counter.lastPeer.uid, c.otherUser ? 65534u : ::geteuid());
  // The child's process id is not passed back by AsNobody(), so it is compared only for the own
  // user.
  if (!c.otherUser) {
    EXPECT_EQ(counter.lastPeer.pid, ::getpid());
  }
}

INSTANTIATE_TEST_SUITE_P(Rpc, Peers,
                         ::testing::Values(PeerCase{"OwnUserAdmitted", false, 0, 0},
                                           PeerCase{"OwnUserRefused", false, q9rpc::RPC_S_ACCESS_DENIED,
                                                    q9rpc::RPC_S_ACCESS_DENIED},
                                           PeerCase{"OtherUserAdmitted", true, 0, 0},
                                           PeerCase{"OtherUserRefused", true, q9rpc::RPC_S_ACCESS_DENIED, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Rpc, ClientRefusesAServerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve as another user";
  Scene scene;
  std::string folder = scene.folder() + "/nobody";
  ::mkdir(scene.folder().c_str(), 0755);
  ::mkdir(folder.c_str(), 0755);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  // Replaces the folder set by the Scene with one that belongs to nobody, so that the child can
  // bind in it after giving up root.
  RegSetKeyValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess", "RpcEndpointFolder", REG_SZ,
                  folder.c_str(), static_cast<DWORD>(folder.size() + 1));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    // A server of nobody's that would admit anyone.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    // A plain listening socket is enough: the kernel completes a connection to it without an
    // accept. The client does get connected, and its refusal must come from looking at who serves.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string p = folder + "/Foreign";
    std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) ::_exit(2);
    ::chmod(p.c_str(), 0666);
    ssize_t w = ::write(ready[1], "r", 1);
    (void)w;
    ::sleep(5);
    ::_exit(0);
  }
  char r = 0;
  // Blocks until the child has bound, listened and opened up the socket's mode. Without this the
  // client could find no socket and fail with the same status for the wrong reason.
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  // If the client accepted this server, its call would go unanswered and end after 2 s as
  // RPC_S_CALL_CANCELLED, so the status expected below tells a refusal from a time-out.
  Binding client("Foreign", TestId(), {2000, q9rpc::kDefaultMaxMessage, true, static_cast<uid_t>(-1), {}});
  Bytes out;
  EXPECT_EQ(client.Call(4, 0, Writer(), &out), q9rpc::RPC_S_SERVER_UNAVAILABLE);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

// --- the client's time-out ------------------------------------------------------------

enum class Peer { kAbsent, kStaleSocket, kNeverAccepts, kHangingCall, kBusy };

// A call that must fail at once runs with a long time-out (20 s) and a bound
// of 5 s: a call that waited for its time-out instead is four times past it.
// A call that must wait for its time-out (600 ms) has the peer hold it for
// 6 s: the bound of 3 s lies five times past the time-out and half way to
// an answer that the time-out did not cut short.
struct TimeoutCase {
  const char* name;
  Peer peer;
  long expected;
  int timeoutMs;       // the client's time-out
  // Set 50 ms below the time-out, to leave room for rounding in the measurement.
  int leastMs;         // the call took at least this long
  int mostMs;          // and at most this long
};

class Timeouts : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(Timeouts, BoundEveryCall) {
  const TimeoutCase& c = GetParam();
  Scene scene;
  Counter counter;
  Server::Options options;
  // With room for a single connection, the holder below takes it and the client under test finds
  // the server full.
  options.maxConnections = c.peer == Peer::kBusy ? 1 : 256;
  Server server(options);
  server.Register(TestInterface(&counter));
  int raw = -1;
  std::unique_ptr<Binding> holder;
  std::string path = scene.Path("TimeoutEndpoint");
  // Both peers have a bound socket. Without listen a connection is refused at once; with it the
  // connection succeeds and the call then waits for an answer that never comes.
  if (c.peer == Peer::kStaleSocket || c.peer == Peer::kNeverAccepts) {
    ::mkdir(scene.folder().c_str(), 0755);
    raw = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(raw, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (c.peer == Peer::kNeverAccepts) {
      ASSERT_EQ(::listen(raw, 4), 0);
    }
  } else if (c.peer != Peer::kAbsent) {
    ASSERT_EQ(server.Listen("TimeoutEndpoint"), 0);
  }
  if (c.peer == Peer::kBusy) {
    holder = std::make_unique<Binding>("TimeoutEndpoint", TestId());
    Bytes out;
    // The answered call makes sure that the holder's connection is established and counted before
    // the client tries its own.
    ASSERT_EQ(holder->Call(4, 0, Writer(), &out), 0);
  }
  Binding client("TimeoutEndpoint", TestId(), {c.timeoutMs, q9rpc::kDefaultMaxMessage, true, static_cast<uid_t>(-1), {}});
  Writer w;
  w.U32(c.peer == Peer::kHangingCall ? 6000 : 0);
  Bytes out;
  // The steady clock does not jump when the system time is set.
  auto t0 = std::chrono::steady_clock::now();
  long r = client.Call(c.peer == Peer::kHangingCall ? 3 : 4, 0, c.peer == Peer::kHangingCall ? w : Writer(), &out);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(r, c.expected);
  EXPECT_GE(ms, c.leastMs);
  EXPECT_LE(ms, c.mostMs);
  if (c.peer == Peer::kHangingCall) {
    // The next call goes over a new connection and is not answered with the late one's bytes.
    client.SetTimeout(5000);
    EXPECT_EQ(client.Call(4, 0, Writer(), &out), 0);
    // 8 bytes are the uid and pid of procedure 4. The late answer of procedure 3 would be 4 bytes,
    // so a mix-up shows in the size.
    EXPECT_EQ(out.size(), 8u);
  }
  if (raw >= 0) ::close(raw);
}

// Only the two cancelled cases may use up their time-out. The other three have 20 s and must fail
// within 5, which shows that they were refused and did not wait.
INSTANTIATE_TEST_SUITE_P(
    Rpc, Timeouts,
    ::testing::Values(TimeoutCase{"Absent", Peer::kAbsent, q9rpc::RPC_S_SERVER_UNAVAILABLE, 20000, 0, 5000},
                      TimeoutCase{"StaleSocket", Peer::kStaleSocket, q9rpc::RPC_S_SERVER_UNAVAILABLE, 20000, 0, 5000},
                      TimeoutCase{"NeverAccepts", Peer::kNeverAccepts, q9rpc::RPC_S_CALL_CANCELLED, 600, 550, 3000},
                      TimeoutCase{"HangingCall", Peer::kHangingCall, q9rpc::RPC_S_CALL_CANCELLED, 600, 550, 3000},
                      TimeoutCase{"Busy", Peer::kBusy, q9rpc::RPC_S_SERVER_TOO_BUSY, 20000, 0, 5000}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
