/*
 * The tests drive a channel by which a second control of a session passes its parameters to the
 * first. A set goes from the caller, in this process or in q9probe, to an endpoint named from the
 * session hash. The server looks for the control through a walker over a process-wide list, and
 * the control queues the set and counts the post that follows. The fixture points the folders at a
 * temporary directory before a listener starts, and a control joins the list before its listener
 * is initialized. Later tests send malformed bytes, call under another uid and check the request
 * encoding.
 */
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "KelphostIfs.h"
#include "capture_log.h"
#include "probe_run.h"
#include "temp_dir.h"
#include "win/codepage.h"

namespace {

using Values = std::map<std::u16string, std::u16string>;

// The caller owns the returned reference and gives it back with Drop. A control that queues the
// set holds a reference of its own.
CPropertyBag2Ex* MakeSet(const Values& values) {
  CPropertyBag2Ex* set = nullptr;
  EXPECT_EQ(CreatePropertyBag2Ex(&set), S_OK);
  for (const auto& [name, value] : values) {
    CComVariant v(value.c_str());
    EXPECT_EQ(set->CPropertyBag::Write(name.c_str(), &v), S_OK);
  }
  return set;
}
// Releases through IPropertyBag, the interface on which IfsLoadProperties takes its reference.
void Drop(CPropertyBag2Ex* set) { static_cast<IPropertyBag*>(set)->Release(); }

// Copies the set into a map, so the order of entries plays no part in comparisons and of two equal
// names the later value stays. A value that is not VT_BSTR becomes "?" instead of being read
// through the wrong union member.
Values ValuesOf(CPropertyBag2Ex* set) {
  Values out;
  for (std::size_t i = 0; i < set->size(); ++i) {
    const CProperty& p = set->at(i);
    out[std::u16string(p.m_name.m_str, p.m_name.Length())] =
        p.m_value.vt == VT_BSTR ? std::u16string(p.m_value.bstrVal) : u"?";
  }
  return out;
}

// The process's controls and their lock, as the control library keeps them.
std::recursive_mutex g_lock;
// Borrowed pointers: a TestControl adds itself when constructed and removes itself when destroyed,
// both under g_lock.
std::vector<IKelphostIfsControl*> g_controls;

// The lock is held over the whole walk, so a control cannot leave the list while it is being
// visited. Being recursive, it may be taken again by a visit on the same thread. A visit that
// returns true ends the walk.
void Walk(const KelphostControlVisit& visit) {
  std::lock_guard<std::recursive_mutex> lock(g_lock);
  for (IKelphostIfsControl* control : g_controls)
    if (visit(control)) return;
}

// A control as the channel sees it: joins the process's list while it lives
// and queues what it is handed.
class TestControl : public IKelphostIfsControl {
 public:
  // Joining the list here, before the test calls Initialize, means that a request arriving as soon
  // as the endpoint opens already finds the control. Setting the same walker again for a further
  // control changes nothing.
  explicit TestControl(std::u16string hash) : hash_(std::move(hash)) {
    SetKelphostControlWalker(Walk);
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    g_controls.push_back(this);
  }
  ~TestControl() override {
    // Stop comes first and outside g_lock: a call still walking the list needs that lock to
    // finish, and the control must still be whole while it does.
    listener.Stop();
    {
      std::lock_guard<std::recursive_mutex> lock(g_lock);
      g_controls.erase(std::find(g_controls.begin(), g_controls.end(), this));
    }
    // Gives back the references taken in IfsLoadProperties.
    for (CPropertyBag2Ex* set : queue_) Drop(set);
  }
  CStringW IfsSessionIdHash() override { return CStringW(hash_.c_str()); }
  bool IfsListening() override { return listener.Listening(); }
  // Keeps the set itself, not a copy, so it takes a reference; the caller may release its own as
  // soon as this returns.
  HRESULT IfsLoadProperties(CPropertyBag2Ex* set) override {
    std::lock_guard<std::mutex> lock(lock_);
    static_cast<IPropertyBag*>(set)->AddRef();
    queue_.push_back(set);
    return S_OK;
  }
  void IfsPostInitPage() override { ++posts; }

  // A snapshot: the sets are turned into plain maps under the lock, so a test compares values and
  // holds no references.
  std::vector<Values> Queue() {
    std::lock_guard<std::mutex> lock(lock_);
    std::vector<Values> out;
    for (CPropertyBag2Ex* set : queue_) out.push_back(ValuesOf(set));
    return out;
  }
  CKelphostListener listener;
  std::atomic<int> posts{0};

 private:
  std::u16string hash_;
  std::mutex lock_;
  std::vector<CPropertyBag2Ex*> queue_;
};

class KelphostIfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    ::setenv("Q9_REGISTRY_ROOT", (dir_ / "registry").c_str(), 1);
    std::filesystem::create_directories(dir_ / "run");
    std::filesystem::create_directories(dir_ / "registry");
  }
  // SetUp makes only "run"; the rest of this path is there once a listener has been initialized.
  std::string Folder() const { return dir_ / "run/q9/kelphost"; }
  // Runs q9probe as a separate process with the same runtime folder. Each argument is quoted for
  // the shell, standard error is dropped, and the exit code goes to rc.
  std::string Probe(const std::vector<std::string>& args, int* rc) {
    std::string cmd = "XDG_RUNTIME_DIR=" + q9test::ShellQuote(dir_ / "run") + " " + Q9PROBE_PATH;
    for (const auto& a : args) cmd += " " + q9test::ShellQuote(a);
    std::string out;
    *rc = q9test::RunCommand(cmd + " 2>/dev/null", &out);
    return out;
  }
  // Sends operation 1 with the payload as it stands; the status, and the result when it ran.
  long Raw(const std::u16string& hash, const q9rpc::Writer& payload, std::int32_t* result) {
    q9rpc::Binding::Options options;
    options.folder = Folder();
    q9rpc::Binding binding(KelphostEndpointName(CStringW(hash.c_str())), KelphostIfsId(), options);
    std::vector<std::uint8_t> answer;
    long status = binding.Call(kRpcTransferParameters, 0, payload, &answer);
    // The result is written only for a successful call with an answer of exactly four bytes.
    // Otherwise the caller's starting value of -1 stays and cannot pass for a refusal (0) or an
    // acceptance (1).
    if (status == 0 && answer.size() == 4) std::memcpy(result, answer.data(), 4);
    return status;
  }

  q9test::TempDir dir_;
  CaptureLog log_;
};

TEST_F(KelphostIfsTest, TheSecondControlOfASessionHandsItsParametersToTheFirst) {
  TestControl first(u"S1");
  ASSERT_EQ(first.listener.Initialize(CStringW(u"S1")), 0);
  EXPECT_TRUE(first.listener.Listening());

  // Only the user reaches the endpoint: a folder and a socket of its own.
  struct stat st {};
  // lstat does not follow links, so the folder itself must have these bits; a link to some other
  // folder would show its own mode.
  ASSERT_EQ(::lstat(Folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const std::string endpoint = KelphostEndpointName(CStringW(u"S1"));
  // The name is the SHA-256 of the session hash: no gateway text becomes a path.
  EXPECT_EQ(endpoint, "3696ad59777e09d5f2daacb544022d435e7cd053d87c5781241fabd8fdf2a90d");
  ASSERT_EQ(::lstat((Folder() + "/" + endpoint).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  CPropertyBag2Ex* set = MakeSet({{u"zr_SIDHASH", u"S1"}, {u"zr_UI_URL", u"https://gw.test/ui"}});
  // True means that the first control took the set, so the second need not go on. The set may be
  // dropped right after, as the queue has its own reference.
  EXPECT_TRUE(KelphostCheckInstance(CStringW(u"S1"), {set}));
  Drop(set);
  ASSERT_EQ(first.Queue().size(), 1u);
  EXPECT_EQ(first.Queue()[0], (Values{{u"zr_SIDHASH", u"S1"}, {u"zr_UI_URL", u"https://gw.test/ui"}}));
  EXPECT_EQ(first.posts, 1);

  int rc = -1;
  // The same transfer from another process: the probe and the transfer each answer 1, and the set
  // lands behind the earlier one.
  EXPECT_EQ(Probe({"kelphost", "send", "S1", "zr_SIDHASH=S1", "zr_TRAY_ICON=1"}, &rc),
            "RpcCheckInstance 1\nRpcTransferParameters 1\n");
  EXPECT_EQ(rc, 0);
  ASSERT_EQ(first.Queue().size(), 2u);
  EXPECT_EQ(first.Queue()[1], (Values{{u"zr_SIDHASH", u"S1"}, {u"zr_TRAY_ICON", u"1"}}));
  EXPECT_EQ(first.posts, 2);
}

TEST_F(KelphostIfsTest, DifferentSessionsNeverMeet) {
  TestControl first(u"S1");
  ASSERT_EQ(first.listener.Initialize(CStringW(u"S1")), 0);
  CPropertyBag2Ex* set = MakeSet({{u"zr_SIDHASH", u"S2"}});
  EXPECT_FALSE(KelphostCheckInstance(CStringW(u"S2"), {set}));
  Drop(set);
  EXPECT_TRUE(log_.Contains("CreateClientRpcHandle returned NULL"));
  int rc = -1;
  // rfind with position 0 tests for a prefix; the space after the number keeps a longer number
  // from matching. 1722 is RPC_S_SERVER_UNAVAILABLE: nothing serves an endpoint for S2.
  EXPECT_EQ(Probe({"kelphost", "send", "S2", "A=1"}, &rc).rfind("failed 1722 ", 0), 0u);
  EXPECT_EQ(rc, 1);
  EXPECT_TRUE(first.Queue().empty());
  EXPECT_EQ(first.posts, 0);
}

TEST_F(KelphostIfsTest, AfterTheServerStoppedListeningTheNextControlGoesOnAsFirst) {
  // Held by pointer so that the first control can be destroyed in the middle of the test, before
  // its successor starts.
  auto first = std::make_unique<TestControl>(u"S1");
  ASSERT_EQ(first->listener.Initialize(CStringW(u"S1")), 0);
  first->listener.Stop();
  EXPECT_FALSE(first->listener.Listening());
  // The endpoint stays, the interface is gone: the probe raises.
  CPropertyBag2Ex* set = MakeSet({{u"zr_SIDHASH", u"S1"}});
  EXPECT_FALSE(KelphostCheckInstance(CStringW(u"S1"), {set}));
  int rc = -1;
  // 1717 is RPC_S_UNKNOWN_IF, which differs from the 1722 of a missing endpoint: the connection is
  // made but the interface is no longer registered.
  EXPECT_EQ(Probe({"kelphost", "send", "S1", "A=1"}, &rc).rfind("failed 1717 ", 0), 0u);
  EXPECT_TRUE(log_.Contains("RpcCheckInstance raised 0x6b5"));  // 1717, in hexadecimal as every status here
  EXPECT_TRUE(first->Queue().empty());
  first.reset();

  // The next control of the session serves it on the same endpoint.
  TestControl next(u"S1");
  // Stop has ended the registration, so this Initialize returns 0 and not
  // RPC_S_ALREADY_REGISTERED. The set made above is sent once more, which is why it is dropped
  // only afterwards.
  EXPECT_EQ(next.listener.Initialize(CStringW(u"S1")), 0);
  EXPECT_TRUE(KelphostCheckInstance(CStringW(u"S1"), {set}));
  Drop(set);
  EXPECT_EQ(next.Queue().size(), 1u);
}

TEST_F(KelphostIfsTest, OneRegistrationPerProcessTheOtherControlRefusesTransfers) {
  TestControl first(u"S1"), second(u"S2");
  ASSERT_EQ(first.listener.Initialize(CStringW(u"S1")), 0);
  // The interface is registered once per process, whatever the session, so the second listener
  // fails with 1711, which the log shows as 0x6af.
  EXPECT_EQ(second.listener.Initialize(CStringW(u"S2")), RPC_S_ALREADY_REGISTERED);
  EXPECT_TRUE(log_.Contains("RpcServerRegisterIf2 failed (status: 1711"));
  EXPECT_TRUE(log_.Contains("CZRKelphost::InitializeListener:completed with 0x6af"));
  EXPECT_FALSE(second.listener.Listening());
  CPropertyBag2Ex* set = MakeSet({{u"zr_SIDHASH", u"S2"}});
  EXPECT_FALSE(KelphostCheckInstance(CStringW(u"S2"), {set}));
  Drop(set);
  EXPECT_TRUE(log_.Contains("Error: server not accepting parameters"));
  EXPECT_TRUE(log_.Contains("Transfer failed"));
  EXPECT_TRUE(second.Queue().empty());
  int rc = -1;
  // The probe answers 1 because the process can be reached for S2, but the transfer answers 0
  // because that control is not listening.
  EXPECT_EQ(Probe({"kelphost", "send", "S2", "A=1"}, &rc), "RpcCheckInstance 1\nRpcTransferParameters 0\n");
}

// Little-endian pieces of requests and sets.
void Put16(std::vector<std::uint8_t>& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// The length counts bytes and includes the terminating zero: "zr_A" gives 4 * 2 + 2 = 10, followed
// by those 10 bytes.
void PutName(std::vector<std::uint8_t>& b, const std::u16string& s) {
  Put32(b, static_cast<std::uint32_t>(s.size() * 2 + 2));
  for (char16_t c : s) Put16(b, c);
  Put16(b, 0);
}
// The count is a parameter of its own so that a test can claim more entries than it supplies.
std::vector<std::uint8_t> Set(const std::vector<std::uint8_t>& entry, std::uint32_t count = 1) {
  std::vector<std::uint8_t> b;
  Put32(b, count);
  b.insert(b.end(), entry.begin(), entry.end());
  return b;
}
// An entry is the type, the value, then the name. This one takes 2 + 8 + 14 = 24 bytes, and 28
// once Set has put the count before it.
std::vector<std::uint8_t> TextEntry() {
  std::vector<std::uint8_t> e;
  Put16(e, VT_BSTR);
  PutName(e, u"v");
  PutName(e, u"zr_A");
  return e;
}
q9rpc::Writer Request(const std::vector<std::uint8_t>& first) {
  q9rpc::Writer w;
  WriteTransferRequest(w, KelphostTransfer{first, 0, {}});
  return w;
}
// Sends bytes as they are, without the request encoding; an empty vector leaves the payload empty.
q9rpc::Writer Bytes(const std::vector<std::uint8_t>& raw) {
  q9rpc::Writer w;
  if (!raw.empty()) w.Record(raw.data(), raw.size());
  return w;
}

// Two layers refuse differently. A request whose encoding is broken fails the call with 1783
// (RPC_X_BAD_STUB_DATA); a sound request around a bad set completes with status 0 and result 0.
TEST_F(KelphostIfsTest, MalformedRequestsAreRefusedAndQueueNothing) {
  TestControl first(u"S1");
  ASSERT_EQ(first.listener.Initialize(CStringW(u"S1")), 0);
  const std::vector<std::uint8_t> good = Set(TextEntry());
  std::vector<std::uint8_t> ndr = Request(good).bytes();

  std::vector<std::uint8_t> shortCount = ndr;  // the array ends before its count
  // Keeps the two 4-byte counts and 3 of the 28 bytes they announce.
  shortCount.resize(8 + 3);
  std::vector<std::uint8_t> pastTheEnd = ndr;
  pastTheEnd.push_back(0);
  std::vector<std::uint8_t> otherMax = ndr;  // the conformance differs from the count
  // Byte 4 is the low byte of the maximum count, which becomes 29 while the count before it stays
  // 28.
  otherMax[4] += 1;
  std::vector<std::uint8_t> oddString;  // a text of 3 bytes
  Put16(oddString, VT_BSTR);
  Put32(oddString, 3);
  oddString.insert(oddString.end(), {'a', 0, 0});
  PutName(oddString, u"zr_A");
  std::vector<std::uint8_t> object;  // an object value
  Put16(object, VT_DISPATCH);
  object.insert(object.end(), 16, 0);
  PutName(object, u"zr_A");
  std::vector<std::uint8_t> trailing = good;
  trailing.push_back(0);

  struct Case {
    const char* name;
    q9rpc::Writer payload;
    long status;
  } cases[] = {
      {"short count", Bytes(shortCount), 1783},
      {"bytes past the end", Bytes(pastTheEnd), 1783},
      {"conformance", Bytes(otherMax), 1783},
      {"empty frame", Bytes({}), 1783},
      {"odd string length", Request(Set(oddString)), 0},
      {"VT_DISPATCH", Request(Set(object)), 0},
      {"bytes after the set", Request(trailing), 0},
      {"more entries than there are", Request(Set(TextEntry(), 2)), 0},
      {"no set", Request({}), 0},
  };
  for (const Case& c : cases) {
    // Starting from -1, a result of 0 shows that the server answered and refused.
    std::int32_t result = -1;
    EXPECT_EQ(Raw(u"S1", c.payload, &result), c.status) << c.name;
    if (c.status == 0) {
      EXPECT_EQ(result, 0) << c.name;
    }
  }
  EXPECT_TRUE(first.Queue().empty());
  EXPECT_EQ(first.posts, 0);
  EXPECT_TRUE(log_.Contains("VT_DISPATCH or VT_UNKNOWN in stream unsupported"));

  // The server goes on: the well-formed request is taken.
  std::int32_t result = -1;
  EXPECT_EQ(Raw(u"S1", Request(good), &result), 0);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(first.Queue(), (std::vector<Values>{{{u"zr_A", u"v"}}}));
}

// Runs the program in a user namespace of its own whose root is the user
// "nobody" outside; its standard output and exit code.
struct OtherRun {
  // Stays -1 if the program did not end by exiting, for example when a signal killed it.
  int code = -1;
  std::string out;
};
// Parent and child take turns over two pipes: the child enters its namespace and reports on
// "ready", the parent writes the id maps and answers on "go", and only then does the child become
// root inside and run the program. The exit codes 124 to 127 tell which step in the child failed.
OtherRun RunInUserNamespace(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  const passwd* pw = ::getpwnam("nobody");
  const unsigned outsideUid = pw ? pw->pw_uid : 65534, outsideGid = pw ? pw->pw_gid : 65534;
  // The pointer arrays are built before the fork, so the child need not allocate; they borrow the
  // strings of argv and env, which outlive the call.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int out[2], ready[2], go[2];
  // Close-on-exec keeps the pipe ends out of the program. The copy that dup2 puts on descriptor 1
  // does not inherit the flag and stays open as its standard output.
  if (::pipe2(out, O_CLOEXEC) || ::pipe2(ready, O_CLOEXEC) || ::pipe2(go, O_CLOEXEC)) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    char c = 1;
    if (::unshare(CLONE_NEWUSER) != 0) ::_exit(125);
    // Waits for the maps: until they are written, id 0 has no meaning in the new namespace and the
    // calls below would fail.
    if (::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) ::_exit(124);
    // Dropping the supplementary groups matters for the test: a group kept from outside could
    // still open files to the program. The groups and the gid are changed before the uid.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(ready[1]);
  ::close(go[0]);
  char c = 0;
  OtherRun run;
  // If the child ended early, its end of the pipe is closed and the read returns 0, so no maps are
  // written.
  if (::read(ready[0], &c, 1) == 1) {
    const std::string proc = "/proc/" + std::to_string(pid);
    // The fields are the first id inside, the first id outside and the length: root inside is this
    // one user outside.
    std::ofstream(proc + "/uid_map") << "0 " << outsideUid << " 1\n";
    std::ofstream(proc + "/gid_map") << "0 " << outsideGid << " 1\n";
  }
  if (::write(go[1], &c, 1) != 1) ADD_FAILURE() << "the child went";
  ::close(go[1]);
  // The output is read to its end before the wait; a program that filled the pipe would otherwise
  // block and never exit.
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) run.out.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::close(ready[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Takes the barriers one by one: first the modes of the folder and socket, then, with those
// opened, the uid check of the server and that of the caller.
TEST_F(KelphostIfsTest, ACallerOfAnotherUidIsRefused) {
  TestControl first(u"S1");
  ASSERT_EQ(first.listener.Initialize(CStringW(u"S1")), 0);
  // The other user's own folders for what q9probe writes.
  const std::string home = dir_ / "other";
  std::filesystem::create_directories(home);
  ::chmod(home.c_str(), 0777);
  const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + (dir_ / "run"), "TMPDIR=" + home,
                                        "Q9_REGISTRY_ROOT=" + home};
  const std::vector<std::string> send = {Q9PROBE_PATH, "kelphost", "send", "S1", "zr_SIDHASH=S1"};
  const std::vector<std::string> peer = {Q9_KELPHOST_PEER, Folder(), "S1"};
  const std::vector<std::string> checking = {Q9_KELPHOST_PEER, Folder(), "S1", "check"};

  // The folder keeps it out; q9probe does not even take a folder that is not its user's.
  OtherRun run = RunInUserNamespace(peer, env);
  // 125 is the child's code for a failed unshare; without a namespace the checks below would say
  // nothing about another uid.
  ASSERT_NE(run.code, 125) << "no user namespace";
  EXPECT_EQ(run.out, "status 1722\n");
  run = RunInUserNamespace(send, env);
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "failed -1 no endpoint folder\n");

  // With the folder and the socket opened up, each side still refuses the other's uid.
  for (const std::string& p : {dir_.path(), dir_ / "run", dir_ / "run/q9", Folder()}) ::chmod(p.c_str(), 0711);
  ::chmod((Folder() + "/" + KelphostEndpointName(CStringW(u"S1"))).c_str(), 0666);
  // 5 is ERROR_ACCESS_DENIED: the socket can now be reached, and it is the server that turns the
  // caller away.
  EXPECT_EQ(RunInUserNamespace(peer, env).out, "status 5\n");
  // With "check" the caller itself rejects a server of another uid and reports it as unavailable,
  // not as access denied.
  EXPECT_EQ(RunInUserNamespace(checking, env).out, "status 1722\n");
  EXPECT_TRUE(first.Queue().empty());

  // The user's own caller is served; its side refuses a folder others may enter.
  int rc = -1;
  // The folder still has mode 0711 from above; putting 0700 back is what lets the next probe
  // through.
  EXPECT_EQ(Probe({"kelphost", "send", "S1", "zr_SIDHASH=S1"}, &rc), "failed -1 no endpoint folder\n");
  ::chmod(Folder().c_str(), 0700);
  EXPECT_EQ(Probe({"kelphost", "send", "S1", "zr_SIDHASH=S1"}, &rc), "RpcCheckInstance 1\nRpcTransferParameters 1\n");
}

// The lengths cover an empty array and both sides of the 4-byte padding. For n = 5 the request
// takes 8 + 8 + 4 + 8 + 2 = 30 bytes: five bytes are padded to eight, while the two of the last
// array are not padded.
TEST(KelphostIfsCodec, RequestsReadBackAsWritten) {
  for (std::size_t n : {0u, 1u, 3u, 4u, 5u, 1000u}) {
    KelphostTransfer t{std::vector<std::uint8_t>(n, 0x5a), 7, std::vector<std::uint8_t>(n % 3, 1)};
    q9rpc::Writer w;
    WriteTransferRequest(w, t);
    // NDR: count, maximum count, the bytes padded to 4, value, count, maximum count, bytes.
    EXPECT_EQ(w.bytes().size(), 8 + (n + 3) / 4 * 4 + 4 + 8 + n % 3) << n;
    // The reader is given a pointer into the writer's bytes, so w stays unchanged while r is in
    // use.
    q9rpc::Reader r(w.bytes().data(), w.bytes().size());
    KelphostTransfer back;
    ASSERT_TRUE(ReadTransferRequest(r, &back)) << n;
    EXPECT_TRUE(r.Done());
    EXPECT_EQ(back.first, t.first);
    EXPECT_EQ(back.value, 7);
    EXPECT_EQ(back.second, t.second);
  }
}

}  // namespace
