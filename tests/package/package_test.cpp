// The suite's Debian package, made from this build tree by scripts/package.sh
// and installed with apt in a throw-away root: the machine's /etc, /opt, /usr
// and /var overlaid in the mount namespace of the test's own world
// (private_world_main.cpp), so nothing of an installation reaches the
// machine. From the installed paths only: the control program starts the
// installed client, which logs on to the simulated gateway, lists its session
// and closes it, signing with the agent key an administrator set with the
// installed runner; started from its desktop entry as a desktop starts it
// (with a window manager), the client keeps its session past two session
// checks without an idle warning and writes no toolkit warning, and the log
// view opens on the log it wrote, its filter lists opening on clicks, and
// closes with no assertion; the programs answer by name on the PATH, with their
// manual pages, the desktop entries' icons and the README's pages; the q9-vpn
// scheme names the package's handler, and a user's own registration of it
// and its removal leave the user's folders as they were; the relay
// service's unit verifies and the installed service runs in the foreground
// with the driver's stand-in, admits a member of the control group the
// installation made and relays as the account it made, and started as the
// service manager starts it, logs where the log view looks. A package without the
// API library's signature fails its installation and leaves no registration
// behind; a purge leaves none of the package's files, none of the machine
// settings it wrote (keys included), not the relay's log, and neither the
// account nor the group; the user's own settings and the administrator's
// own value stay. lintian finds no error in the package. With the package
// installed, the test programs that read registrations, scheme handlers, the
// program folder and the log's place run once more, each in folders of its
// own, and pass: none is answered by the installation, and none writes into
// the machine user's home or shared temporary folder. What the test needs
// absent and the machine may hold (an installed copy of the suite, a list of
// default applications of its own) is set aside in the overlay first.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway_logon.h"
#include "com/runtime.h"
#include "gateway_process.h"
#include "log_viewer_window.h"
#include "notifications.h"
#include "process/process.h"
#include "registry/registry.h"
#include "temp_dir.h"
#include "wait_until.h"
#include "window_manager.h"
#include "xdo.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kFolder = "/opt/Q9 VPN";
const char* const kRelayAccount = "q9relay";
const char* const kControlGroup = "q9vpn";
const std::string kStartCommandKey = "Software\\Classes\\Q9VPNCLIENTW.PROFILE\\shell\\open\\command";
// The browser-hosted control's class, and where the control installer puts it.
const std::string kControlClass = "{309D6B79-965E-4A32-9AE4-45508201E2BD}";
const std::string kControlCache = "/var/lib/q9/Downloaded Program Files";

struct RunOutput {
  int status = -1;
  std::string out;
};

// Runs a program to its end with its standard error in its output.
RunOutput RunProgram(const std::vector<std::string>& args, std::chrono::seconds within = 120s,
               const std::vector<std::string>& environment = {}) {
  std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
  argv.insert(argv.end(), args.begin(), args.end());
  q9proc::StartOptions options;
  options.captureOutput = true;
  options.environment = environment;
  q9proc::Process p;
  RunOutput r;
  if (p.Start(argv, options) != 0) return r;
  if (p.Wait(within) != q9proc::WaitResult::Exited) {
    p.Signal(SIGKILL);
    p.Wait(5s);
    r.out = p.Output() + "\n(did not end within its time)";
    return r;
  }
  r.status = p.ExitCode();
  r.out = p.Output();
  return r;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string LastLine(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::size_t at = text.rfind('\n');
  return at == std::string::npos ? text : text.substr(at + 1);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The names in a folder, none when it is missing.
std::set<std::string> Entries(const std::string& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.insert(it->path().filename());
  return names;
}

// Every key of the machine's settings, as its "[key]" line, and every value,
// as "[key] line": an empty key left behind counts.
std::set<std::string> MachineValues() {
  std::set<std::string> values;
  std::istringstream in(Slurp("/etc/q9/HKEY_LOCAL_MACHINE.reg"));
  std::string key;
  for (std::string line; std::getline(in, line);) {
    // A long value goes on over lines ending in a backslash.
    for (std::string more; !line.empty() && line.back() == '\\' && std::getline(in, more);)
      line.replace(line.size() - 1, 1, more.substr(std::min(more.find_first_not_of(' '), more.size())));
    if (!line.empty() && line[0] == '[') values.insert(key = line);
    else if (!line.empty() && (line[0] == '@' || line[0] == '"')) values.insert(key + " " + line);
  }
  return values;
}

// Every file and folder below a folder (folders with a slash) with the files' contents.
std::vector<std::string> Tree(const std::string& folder) {
  std::vector<std::string> all{folder + (Exists(folder) ? "/" : " (none)")};
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    all.push_back(it->path().string() + (it->is_directory() ? "/" : "\n" + Slurp(it->path())));
  std::sort(all.begin() + 1, all.end());
  return all;
}

// A datagram socket at a path, as the service manager listens on for its
// services' notifications; what has arrived so far.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd_ < 0 || path.size() >= sizeof address.sun_path) return;
    std::copy(path.begin(), path.end(), address.sun_path);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  const std::string& Received() {
    char buffer[4096];
    for (ssize_t n; fd_ >= 0 && (n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;)
      received_.append(buffer, static_cast<std::size_t>(n)).push_back('\n');
    return received_;
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::string received_;
};

// A text value of the machine's settings (the default value when name is null), empty when missing.
std::string MachineText(const std::string& key, const char* name) {
  char text[4096] = {};
  DWORD bytes = sizeof text;
  if (RegGetValueA(HKEY_LOCAL_MACHINE, key.c_str(), name, RRF_RT_REG_SZ, nullptr, text, &bytes) != ERROR_SUCCESS)
    return "";
  return text;
}

void SetMachineText(const char* key, const char* name, const std::string& text) {
  ASSERT_EQ(RegSetKeyValueA(HKEY_LOCAL_MACHINE, key, name, REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1)),
            ERROR_SUCCESS);
}

// The process running the program file, 0 when none does.
pid_t Running(const std::string& program) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "exe", ec).string() == program) return std::stoi(name);
  }
  return 0;
}

// The folders an installation writes to, overlaid by folders of the test's
// own: the machine's stay as they are, and what is mounted below them is
// mounted again on top.
bool OverlayTheMachine(const std::string& base) {
  std::vector<std::pair<std::string, int>> below;
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    for (const char* dir : {"/etc/", "/opt/", "/usr/", "/var/"})
      if (point.rfind(dir, 0) == 0) below.emplace_back(point, ::open(point.c_str(), O_PATH | O_CLOEXEC));
  }
  for (const char* dir : {"etc", "opt", "usr", "var"}) {
    const std::string upper = base + "/" + dir + ".upper", work = base + "/" + dir + ".work";
    fs::create_directories(upper);
    fs::create_directories(work);
    const std::string options = std::string("lowerdir=/") + dir + ",upperdir=" + upper + ",workdir=" + work;
    if (::mount("overlay", (std::string("/") + dir).c_str(), "overlay", 0, options.c_str()) != 0) return false;
  }
  for (const auto& [point, fd] : below) {
    const std::string from = "/proc/self/fd/" + std::to_string(fd);
    struct stat st {};
    if (fd >= 0 && !Exists(point) && ::fstat(fd, &st) == 0) {
      // The place it was mounted on, in the overlay's upper folder.
      std::error_code ec;
      if (S_ISDIR(st.st_mode)) fs::create_directories(point, ec);
      else std::ofstream{point};
    }
    const bool again = fd >= 0 && ::mount(from.c_str(), point.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
    if (fd >= 0) ::close(fd);
    if (!again) return false;
  }
  // No service manager of the machine's: the maintainer scripts find none running.
  if (Exists("/run/systemd") && ::mount("tmpfs", "/run/systemd", "tmpfs", 0, "mode=0755") != 0) return false;
  return true;
}

// The places an installation registers itself in, none of them the machine
// holds before it.
const char* const kRegistrationPaths[] = {
    "/etc/q9/certstores/Q9QuenmarRoot/q9-suite-api-signer.pem", "/etc/q9/certstores/Root/q9-suite-api-signer.pem",
    "/usr/share/applications/q9vpn-handler.desktop",           "/etc/xdg/mimeapps.list",
    "/etc/systemd/system/multi-user.target.wants/Q9FltSrv.service", "/var/lib/q9-suite"};

// Sets aside, in the overlaid folders, what the machine holds and the test
// needs absent: a copy of the suite installed on the machine (purged there,
// with what its removal takes along), and what is left in the program folder
// and at the places an installation registers itself in (the machine's own
// list of default applications among them). What apt printed when the purge
// failed, else empty.
std::string SetAsideTheMachinesSuite() {
  const RunOutput state = RunProgram({"dpkg-query", "-W", "-f=${db:Status-Status}", "q9-suite"});
  if (state.status == 0 && !state.out.empty() && state.out != "not-installed") {
    RunOutput r = RunProgram({"apt-get", "purge", "-y", "q9-suite"});
    if (r.status != 0) return r.out.empty() ? "apt-get purge failed" : r.out;
  }
  std::error_code ec;
  fs::remove_all(kFolder, ec);
  for (const char* path : kRegistrationPaths) fs::remove_all(path, ec);
  return "";
}

// The test programs that read registrations, scheme handlers, the program
// folder and the log's place, with the tests of theirs that do.
struct Reader {
  const char* program;
  const char* filter;
};
const Reader kReaders[] = {
    {Q9_KELPHOST_TESTS, "KelphostRegistration.*:KelphostBrowserLists.*"},
    {Q9_NAHOST_TESTS, "SchemeEntry.*:SchemeSwitches.*"},
    {Q9_KELPHOST_CONTAINER_TESTS, "ContainerWork.*"},
    {Q9_LAUNCHER_TESTS, "*"},
    {Q9_HOST_TESTS, "Paths*:SplitPath*:FileLog.*:*LevelSetting*"},
};

// The entries of the machine user's own folders and shared temporary folder
// that a test reaching them would write, each as "folder/name".
std::set<std::string> MachineUsersEntries(const std::string& home) {
  std::set<std::string> all;
  const std::string shared = "/tmp/q9-" + std::to_string(::getuid());
  for (const std::string& folder : {home + "/.config", home + "/.local/share", home + "/.cache", home + "/.local/state", shared})
    for (const std::string& name : Entries(folder)) all.insert(folder + "/" + name);
  if (Exists(shared)) all.insert(shared);
  return all;
}

// The threads of the process whose "Uid:" line reads uids.
int ThreadsWithUids(pid_t pid, const std::string& uids) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    if (Slurp(e.path() / "status").find("\nUid:\t" + uids + "\n") != std::string::npos) ++n;
  return n;
}

// One client of the relay service's control interface (q9fltctl), fed line
// by line, run as another user.
class RelayClient {
 public:
  explicit RelayClient(const std::vector<std::string>& prefix) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    input_ = fds[1];
    std::vector<std::string> argv = prefix;
    argv.push_back(Q9_FLTCTL);
    q9proc::StartOptions options;
    options.searchPath = true;
    options.captureOutput = true;
    options.inputFd = fds[0];
    process_.Start(argv, options);
    ::close(fds[0]);
  }
  ~RelayClient() {
    if (input_ >= 0) ::close(input_);
    if (process_.Running() && process_.Wait(15s) != q9proc::WaitResult::Exited) {
      process_.Signal(SIGKILL);
      process_.Wait(5s);
    }
  }
  // Sends one command; the line it printed (its whole output when none came).
  std::string Send(const std::string& command) {
    const std::size_t before = Lines().size();
    const std::string line = command + "\n";
    if (input_ < 0 || ::write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
    if (!q9test::WaitUntil([&] { return Lines().size() > before; }, 15s)) return process_.Output();
    return Lines()[before];
  }

 private:
  std::vector<std::string> Lines() {
    if (process_.Running()) process_.Wait(1ms);
    std::vector<std::string> lines;
    std::istringstream in(process_.Output());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  int input_ = -1;
  q9proc::Process process_;
};

class InstalledPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("Q9_PRIVATE_WORLD")) GTEST_SKIP() << "needs root and mount, network and process-id namespaces";
    for (const char* tool : {"/usr/bin/apt-get", "/usr/bin/dpkg-deb", "/usr/bin/dpkg-shlibdeps", "/usr/bin/lintian",
                             "/usr/bin/systemd-analyze", "/usr/bin/xmllint", "/usr/bin/xdg-mime",
                             "/usr/bin/setpriv", "/usr/sbin/adduser", "/usr/bin/gcab", "/usr/bin/osslsigncode",
                             "/usr/bin/gio", "/usr/bin/openbox", "/usr/bin/xdotool", "/usr/bin/dbus-daemon"})
      if (!Exists(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh installs it)";
    // The user's own settings, log and runtime folder; the machine's settings
    // and stores are the machine's own (overlaid).
    for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME"})
      setenv(name, dir_.path().c_str(), 1);
    for (const char* name : {"Q9_REGISTRY_ROOT", "Q9_CERTSTORE_ROOT", "Q9_COMMON_APPDATA", "Q9_PROGRAM_FILES",
                             "XDG_CONFIG_DIRS", "XDG_CURRENT_DESKTOP", "NOTIFY_SOCKET"})
      unsetenv(name);
    setenv("XDG_DATA_DIRS", "/usr/local/share:/usr/share", 1);
    setenv("DEBIAN_FRONTEND", "noninteractive", 1);
  }

  // scripts/package.sh on this build tree, trusting one server; the package's path.
  std::string MakePackage() {
    const std::string list = dir_ / "servers.xml";
    std::ofstream(list) << "<PROFILE><SERVERS><SITEM><ADDRESS>gw.example.test</ADDRESS></SITEM></SERVERS></PROFILE>\n";
    RunOutput r = RunProgram({std::string(Q9_SOURCE_DIR) + "/scripts/package.sh", Q9_BUILD_DIR}, 240s,
                       {"Q9_PACKAGE_COMPRESSION=gzip", "Q9_PACKAGE_COMPRESSION_LEVEL=1", "Q9_PACKAGE_SERVER_LIST=" + list});
    EXPECT_EQ(r.status, 0) << r.out;
    return LastLine(r.out);
  }

  // The same package with one change made to its files (below the tree given).
  template <class Change>
  std::string Changed(const std::string& deb, const std::string& name, Change change) {
    const std::string tree = dir_ / name, out = dir_ / (name + ".deb");
    EXPECT_EQ(RunProgram({"dpkg-deb", "-R", deb, tree}).status, 0);
    change(tree);
    RunOutput r = RunProgram({"dpkg-deb", "--root-owner-group", "-Zgzip", "-z1", "--build", tree, out});
    EXPECT_EQ(r.status, 0) << r.out;
    return out;
  }

  // An installation that fails at the step named, with its result, and takes
  // back what it had done; what it printed.
  std::string ExpectAFailedInstallation(const std::string& deb, const std::string& step,
                                        const std::set<std::string>& machineBefore) {
    RunOutput r = RunProgram({"apt-get", "install", "-y", deb});
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("q9-suite: " + step + " failed (exit "), std::string::npos) << r.out;
    ExpectNoRegistrations(machineBefore);
    EXPECT_EQ(RunProgram({"apt-get", "purge", "-y", "q9-suite"}).status, 0);
    EXPECT_FALSE(Exists(kFolder));
    return r.out;
  }

  RunOutput Solictl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kFolder + "/Solictl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
  }

  // What the registrations of an installation leave, all absent before and after it.
  void ExpectNoRegistrations(const std::set<std::string>& machineBefore) {
    EXPECT_EQ(MachineValues(), machineBefore);
    for (const char* path : kRegistrationPaths) EXPECT_FALSE(Exists(path)) << path;
    EXPECT_EQ(::getpwnam(kRelayAccount), nullptr);
    for (const char* group : {kRelayAccount, kControlGroup}) EXPECT_EQ(::getgrnam(group), nullptr) << group;
  }

  void TearDown() override {
    // The client's road, for a failure's reader.
    if (!HasFailure()) return;
    std::istringstream log(Slurp(dir_ / "logterminal.txt"));
    for (std::string l; std::getline(log, l);)
      if (l.find("State changed") != std::string::npos || l.find(", 1, ") != std::string::npos ||
          l.find("ttention") != std::string::npos)
        std::cerr << l << '\n';
  }

  q9test::TempDir dir_;
};

TEST_F(InstalledPackage, InstallsRunsTheSuiteFromItsPlaceAndPurgesIt) {
  const std::string deb = MakePackage();
  ASSERT_TRUE(Exists(deb)) << deb;
  const std::string unsignedDeb =
      Changed(deb, "unsigned", [](const std::string& tree) { fs::remove(tree + kFolder + "/libQ9qnAPI.so.p7s"); });
  // A control cabinet whose signature no longer matches its content.
  const std::string tamperedDeb = Changed(deb, "tampered", [](const std::string& tree) {
    const std::string cab = tree + kFolder + "/zrKelphost.cab";
    std::string data = Slurp(cab);
    data[data.size() / 2] ^= 0x11;
    std::ofstream(cab, std::ios::binary | std::ios::trunc) << data;
  });
  // A host whose registration fails: the step after the control's installation.
  const std::string failingHostDeb = Changed(deb, "failinghost", [](const std::string& tree) {
    std::ofstream(tree + kFolder + "/q9vpn", std::ios::trunc) << "#!/bin/sh\nexit 5\n";
  });

  // lintian beside the rest of the test, on the package as built.
  q9proc::Process lintian;
  q9proc::StartOptions captured;
  captured.captureOutput = true;
  ASSERT_EQ(lintian.Start({"/bin/sh", "-c", "exec lintian --no-cfg \"$0\" 2>&1", deb}, captured), 0);

  ASSERT_TRUE(OverlayTheMachine(dir_ / "overlay"));
  ASSERT_EQ(SetAsideTheMachinesSuite(), "");
  ASSERT_FALSE(Exists("/etc/xdg/mimeapps.list")) << "the machine has a list of default applications of its own";
  ASSERT_EQ(::getpwnam(kRelayAccount), nullptr) << "the machine has a relay account of its own";
  ASSERT_EQ(::getgrnam(kControlGroup), nullptr) << "the machine has a control group of its own";

  // The machine settings of the test itself: the logon runs in the client's
  // process, with the agent key of the gateway's scenario; the relay finds the
  // driver's stand-in and keeps its endpoints and resolver file in the test's
  // folder (which its clients of other users reach).
  const std::string hex = q9test::SetAgentKeyForSingleProcessLogon(5, 1);
  ASSERT_FALSE(hex.empty());
  const char* settings = "SOFTWARE\\Halbrook\\RemoteAccess";
  const std::string driverSocket = dir_ / "fltdrv.sock", rpc = dir_ / "rpc", resolv = dir_ / "resolv.conf";
  fs::create_directories(rpc);
  ::chmod(rpc.c_str(), 0755);
  ::chmod(dir_.path().c_str(), 0711);
  std::ofstream(resolv) << "";
  SetMachineText("SOFTWARE\\Halbrook\\RemoteAccess\\Devices", "Q9TdiFltDrv", driverSocket);
  SetMachineText(settings, "RpcEndpointFolder", rpc);
  SetMachineText(settings, "ResolverConfigFile", resolv);
  SetMachineText(settings, "DnsClientSettings", "file");
  // The gateway's network-access favourite opens with the session; its
  // control is the stand-in, registered as an installation of it would be.
  ASSERT_EQ(q9com::RegisterServer(Q9_NETACCESS_STANDIN), S_OK);
  const std::set<std::string> machineBefore = MachineValues();
  const bool windowsFolderBefore = Exists("/var/lib/q9"), controlCacheBefore = Exists(kControlCache);
  const std::string serviceFolder = "/var/lib/q9/Temp", serviceLog = serviceFolder + "/FltRedirSrv.txt";
  const bool serviceFolderBefore = Exists(serviceFolder);
  const std::set<std::string> cachedBefore = Entries(kControlCache);

  // The user's own settings and profile (no update checks), which a purge leaves.
  const DWORD level = 63;
  ASSERT_EQ(RegSetKeyValueA(HKEY_CURRENT_USER, "Software\\Halbrook\\RemoteAccess\\Logging", "LogLevel", REG_DWORD,
                            &level, sizeof level),
            ERROR_SUCCESS);
  const std::string profile = dir_ / "Halbrook/VPN/client.q9c";
  fs::create_directories(fs::path(profile).parent_path());
  std::ofstream(profile) << "<PROFILE><SESSION><UPDATE><MODE>NO</MODE></UPDATE></SESSION></PROFILE>";
  ::chmod(profile.c_str(), 0600);

  // Without the library's signature the installation stops at that step;
  // with a control cabinet that does not verify at the control's
  // installation, with the control installer's result and log lines; with a
  // host that fails its registration at that step, after the control went
  // in. Each takes back what it had done, the control too, and the package is
  // then purged.
  ExpectAFailedInstallation(unsignedDeb, "the client API library's signature", machineBefore);
  const std::string out =
      ExpectAFailedInstallation(tamperedDeb, "InstallControl (" + kFolder + "/zrKelphost.cab|2)", machineBefore);
  EXPECT_NE(out.find("  result 1603"), std::string::npos) << out;
  EXPECT_NE(out.find("EXCEPTION - VerifyCAB() failed"), std::string::npos) << out;
  EXPECT_EQ(Entries(kControlCache), cachedBefore);
  const std::string hostOut = ExpectAFailedInstallation(failingHostDeb, "the q9-vpn scheme's registration", machineBefore);
  EXPECT_NE(hostOut.find("Installation complete (CLSID: , error: 0)"), std::string::npos) << hostOut;
  // The control's own registration ran the program folder's host (the control cache has none).
  EXPECT_NE(hostOut.find("q9vpn.exe per-machine registration failed (return code), 5"), std::string::npos) << hostOut;
  EXPECT_EQ(Entries(kControlCache), cachedBefore);

  // The installation.
  const auto installing = fs::file_time_type::clock::now();
  RunOutput r = RunProgram({"apt-get", "install", "-y", deb});
  ASSERT_EQ(r.status, 0) << r.out;
  // The cabinet was touched after its installation (dpkg gives it the time it was packed).
  EXPECT_GE(fs::last_write_time(kFolder + "/zrKelphost.cab"), installing);
  EXPECT_EQ(r.out.find("failed"), std::string::npos) << r.out;
  const RunOutput listed = RunProgram({"dpkg", "-L", "q9-suite"});
  ASSERT_EQ(listed.status, 0);
  std::vector<std::string> files;
  std::istringstream lines(listed.out);
  for (std::string l; std::getline(lines, l);)
    if (!l.empty() && l != "/." && !fs::is_directory(l)) files.push_back(l);
  EXPECT_NE(std::find(files.begin(), files.end(), kFolder + "/q9qnclientW"), files.end());
  EXPECT_EQ(Slurp("/etc/q9/certstores/Q9QuenmarRoot/q9-suite-api-signer.pem"), Slurp(kFolder + "/api-signer.pem"));
  // The build's test signer signs for code only and is its own issuer: the root of the cabinet's chain.
  EXPECT_EQ(Slurp("/etc/q9/certstores/Root/q9-suite-api-signer.pem"), Slurp(kFolder + "/api-signer.pem"));
  // The relay's account and control group: system ones, with no login and no home.
  const passwd* account = ::getpwnam(kRelayAccount);
  ASSERT_NE(account, nullptr);
  const uid_t relayUid = account->pw_uid;
  EXPECT_TRUE(relayUid >= 100 && relayUid < 1000) << relayUid;
  EXPECT_EQ(std::string(account->pw_shell), "/usr/sbin/nologin");
  EXPECT_EQ(std::string(account->pw_dir), "/nonexistent");
  EXPECT_FALSE(Exists("/nonexistent"));
  const group* control = ::getgrnam(kControlGroup);
  ASSERT_NE(control, nullptr);
  EXPECT_TRUE(control->gr_gid >= 100 && control->gr_gid < 1000) << control->gr_gid;

  // The programs on the PATH: links into the program folder, the control
  // program answering by its bare name, each with its manual page.
  const std::vector<std::string> commands{"Solictl", "q9vpn", "q9msirun", "q9qnclientW", "q9LogViewer"};
  const std::string pathUser = dir_ / "pathuser";
  fs::create_directories(pathUser);
  std::vector<std::string> shell{"/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "HOME=" + pathUser, "TMPDIR=" + pathUser};
  for (const std::string& command : commands) {
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink("/usr/bin/" + command, ec).string(), kFolder + "/" + command) << command;
    const std::string page = command == "q9msirun" ? "/usr/share/man/man8/q9msirun.8.gz"
                                                   : "/usr/share/man/man1/" + command + ".1.gz";
    EXPECT_TRUE(Exists(page)) << page;
  }
  {
    std::vector<std::string> args = shell;
    args.insert(args.end(), {"Solictl", "-help"});
    r = RunProgram(args, 60s);
    EXPECT_NE(r.out.find("Usage: q9qnc <command> [arguments]\n"), std::string::npos) << r.out;
    args = shell;
    args.push_back("man");
    args.push_back("-w");
    args.insert(args.end(), commands.begin(), commands.end());
    r = RunProgram(args, 60s);
    EXPECT_EQ(r.status, 0) << r.out;
    for (const std::string& command : commands)
      EXPECT_NE(r.out.find("/" + command + (command == "q9msirun" ? ".8.gz\n" : ".1.gz\n")), std::string::npos)
          << r.out;
  }
  // Both desktop entries name an icon of the theme, drawn and at 48 pixels.
  for (const char* entry : {"q9qnclientW", "q9LogViewer"}) {
    const std::string text = Slurp(std::string("/usr/share/applications/") + entry + ".desktop");
    const std::size_t at = text.find("\nIcon=");
    ASSERT_NE(at, std::string::npos) << entry << "\n" << text;
    const std::string icon = text.substr(at + 6, text.find('\n', at + 1) - at - 6);
    EXPECT_TRUE(Exists("/usr/share/icons/hicolor/48x48/apps/" + icon + ".png")) << icon;
    EXPECT_TRUE(Exists("/usr/share/icons/hicolor/scalable/apps/" + icon + ".svg")) << icon;
  }
  // The README's links to pages of its own resolve beside it.
  {
    const std::string docs = "/usr/share/doc/q9-suite";
    const std::string readme = Slurp(docs + "/README.md");
    ASSERT_FALSE(readme.empty());
    int pages = 0;
    for (std::size_t at = readme.find("]("); at != std::string::npos; at = readme.find("](", at + 2)) {
      std::string link = readme.substr(at + 2, readme.find(')', at) - at - 2);
      link = link.substr(0, link.find('#'));
      if (link.empty() || link.find("://") != std::string::npos || link.rfind("mailto:", 0) == 0) continue;
      ++pages;
      EXPECT_TRUE(Exists(docs + "/" + link)) << link;
    }
    EXPECT_GT(pages, 0);
  }

  // An administrator sets the agent key with the installed runner, by its
  // name on the PATH; the logon below signs with it. It is the
  // administrator's own value, which a purge leaves.
  std::string adminHex;
  std::string adminKey;
  for (int i = 0; i < 64; ++i) {
    adminKey.push_back(static_cast<char>(255 - 7 * i));
    adminHex += "0123456789abcdef"[static_cast<unsigned char>(adminKey.back()) >> 4];
    adminHex += "0123456789abcdef"[static_cast<unsigned char>(adminKey.back()) & 15];
  }
  {
    std::vector<std::string> args = shell;
    args.insert(args.end(), {"q9msirun", "--set-binary", settings, "AgentSignatureKey", adminHex});
    r = RunProgram(args, 60s);
    EXPECT_EQ(r.status, 0) << r.out;
    DWORD type = 0;
    char read[256] = {};
    DWORD bytes = sizeof read;
    ASSERT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, settings, "AgentSignatureKey", RRF_RT_ANY, &type, read, &bytes),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    EXPECT_EQ(std::string(read, bytes), adminKey);
  }
  std::set<std::string> machineAfterPurge;
  for (const std::string& line : machineBefore)
    if (line.find("] \"AgentSignatureKey\"=") == std::string::npos) machineAfterPurge.insert(line);
  for (const std::string& line : MachineValues())
    if (line.find("] \"AgentSignatureKey\"=") != std::string::npos) machineAfterPurge.insert(line);
  EXPECT_NE(machineAfterPurge, machineBefore);

  // The q9-vpn scheme registered for one user with the installed host and
  // taken back again: the user's folders are as they were.
  {
    const std::string home = dir_ / "user", data = home + "/.local/share", config = home + "/.config";
    const std::string logs = dir_ / "userlogs";
    for (const std::string& folder : {data, config, logs}) fs::create_directories(folder);
    const std::vector<std::string> before = Tree(home);
    auto host = [&](const char* argument) {
      return RunProgram({"/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "HOME=" + home, "XDG_DATA_HOME=" + data,
                         "XDG_CONFIG_HOME=" + config, "TMPDIR=" + logs, "q9vpn", argument},
                        60s);
    };
    r = host("/RegServerPerUser");
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string entry = Slurp(data + "/applications/q9vpn-handler.desktop");
    EXPECT_NE(entry.find("Exec=\"" + kFolder + "/q9vpn\" %u\n"), std::string::npos) << entry;
    EXPECT_NE(Slurp(config + "/mimeapps.list").find("x-scheme-handler/q9-vpn=q9vpn-handler.desktop"),
              std::string::npos);
    r = host("/UnRegServerPerUser");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Tree(home), before);
  }

  // The control program starts the installed client by the start command the
  // installation registered; the password reaches it on its standard input.
  q9gw::GatewayProcess gateway;
  setenv("SSL_CERT_FILE", gateway.caFile().c_str(), 1);
  gateway.configure(q9test::NetworkAccessScenario(adminHex, "alice", "s3cret"));
  const std::string server = "localhost:" + std::to_string(gateway.httpsPort());
  r = Solictl({"-start", "/h", server, "/u", "alice", "/p", "s3cret"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Vardle Client started!\n\nsession id: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Session.State = connected"), std::string::npos) << r.out;
  const pid_t client = Running(kFolder + "/q9qnclientW");
  ASSERT_NE(client, 0);
  EXPECT_EQ(Slurp("/proc/" + std::to_string(client) + "/cmdline").find("s3cret"), std::string::npos);
  const std::string id = std::to_string(std::strtoul(r.out.c_str() + r.out.find("session id: ") + 12, nullptr, 10));
  r = Solictl({"-info"});
  EXPECT_NE(r.out.find(id), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1\tsession established\n\nThere is 1 active session(s)!\n"), std::string::npos) << r.out;
  r = Solictl({"-stop", "/s", id});
  EXPECT_NE(r.out.find("Vardle Client closed!\n"), std::string::npos) << r.out;
  EXPECT_TRUE(q9test::WaitUntil([&] { return Running(kFolder + "/q9qnclientW") == 0; }, 60s));

  // As a user starts it from the desktop: the installed desktop entry
  // launched as a desktop launches one (gio), on a screen with a window
  // manager, the gateway at the head of the user's server list and the
  // client kept always connected, the password typed at the logon page. Its
  // session comes up and, past two session checks, no idle warning has
  // reached the user (the desktop's notifications go to a service of the
  // test's own); the client writes no toolkit warning. The installed log view
  // then opens on the shared log the client wrote, its filter lists open on
  // clicks, and it closes with no assertion.
  {
    q9proc::Process windowManager;
    ASSERT_TRUE(q9test::StartWindowManager(windowManager, {"openbox"}));
    const std::string bus = dir_ / "bus";
    fs::create_directories(bus);
    q9test::NotificationService notifications;
    ASSERT_TRUE(notifications.Start(Q9_SOURCE_DIR, bus, 240));
    setenv("DBUS_SESSION_BUS_ADDRESS", notifications.BusAddress().c_str(), 1);
    gateway.configure(R"({"gateway": {"web_typed": {"username": "alice", "password": "s3cret"}}})");
    std::ofstream(profile, std::ios::trunc)
        << "<PROFILE><SESSION><UPDATE><MODE>NO</MODE></UPDATE></SESSION><STATE><LAST_CONNECTION_MODE>"
           "ALWAYS_CONNECTED</LAST_CONNECTION_MODE></STATE><SERVERS><SITEM><ADDRESS>"
        << server << "</ADDRESS></SITEM></SERVERS></PROFILE>";
    const std::string shared = dir_ / "logterminal.txt";
    auto logCount = [&](const std::string& text) {
      std::istringstream in(Slurp(shared));
      int n = 0;
      for (std::string l; std::getline(in, l);) n += l.find(text) != std::string::npos;
      return n;
    };
    // The process's lines of the toolkit's own warnings and errors, which the
    // programs write to their log (GLib's and GTK's: no file, no line, the
    // domain in place of the function).
    auto toolkitWarnings = [&](pid_t pid) {
      static const std::regex line(R"(^[^,]*, [^,]*, *(\d+),\d+,[^,]*, [12], , 0, [^ ,][^,]*, .*)");
      std::string found;
      std::istringstream in(Slurp(shared));
      std::smatch m;
      for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (std::regex_match(l, m, line) && m[1] == std::to_string(pid)) found += l + "\n";
      }
      return found;
    };
    auto requestsTo = [&](const std::string& target) {
      int n = 0;
      for (const auto& request : gateway.recorded()) n += request.target.rfind(target, 0) == 0;
      return n;
    };
    const int sessions = logCount("Session State changed to 2"), ended = logCount("Session State changed to 3");
    const int opened = logCount("Opening: /Common/corp_na");
    const int checks = requestsTo("/vdesk/timeoutagent-i.php"), resets = requestsTo("/vdesk/touch.php3");

    const std::string entry = "/usr/share/applications/q9qnclientW.desktop";
    EXPECT_NE(Slurp(entry).find("\nExec=\"" + kFolder + "/q9qnclientW\"\n"), std::string::npos) << Slurp(entry);
    const std::string written = dir_ / "desktop-client.err";
    r = RunProgram({"/bin/sh", "-c", "exec gio launch \"$0\" >/dev/null 2>\"$1\"", entry, written}, 60s);
    ASSERT_EQ(r.status, 0) << r.out << Slurp(written);
    pid_t client = 0;
    ASSERT_TRUE(q9test::WaitUntil([&] { return (client = Running(kFolder + "/q9qnclientW")) != 0; }, 30s));
    EXPECT_EQ(Slurp("/proc/" + std::to_string(client) + "/cmdline"), kFolder + "/q9qnclientW" + '\0');
    // A warning's pop-up shows for some seconds only: it is looked for all along.
    q9test::PopupWatch popups("Zorvane Vardle Client");
    auto watching = [&](std::function<bool()> done) {
      return [&popups, done] {
        popups.Look();
        return done();
      };
    };
    ASSERT_TRUE(q9test::WaitUntil(watching([&] { return logCount("Session State changed to 2") > sessions; }), 120s))
        << Slurp(written);
    ASSERT_TRUE(q9test::WaitUntil(watching([&] { return logCount("Opening: /Common/corp_na") > opened; }), 60s));
    // The timeout reset of the connect and two session checks have been
    // answered once the third check is asked for.
    EXPECT_TRUE(
        q9test::WaitUntil(watching([&] { return requestsTo("/vdesk/timeoutagent-i.php") >= checks + 3; }), 90s));
    EXPECT_GT(requestsTo("/vdesk/touch.php3"), resets);
    EXPECT_EQ(logCount("Session State changed to 3"), ended);
    popups.Look();
    EXPECT_EQ(popups.Seen(), "");
    const std::string shown = notifications.Shown();
    EXPECT_EQ(shown.find("idle"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("Session expires soon"), std::string::npos) << shown;
    r = Solictl({"-info"});
    EXPECT_NE(r.out.find("1\tsession established\n\nThere is 1 active session(s)!\n"), std::string::npos) << r.out;

    // The log view, from its place, on the shared log: its own lines go there
    // too. It shows no notifications, and runs without the test's bus, which
    // lacks the accessibility service a desktop's bus has (the toolkit would
    // warn of that).
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    q9proc::Process viewer;
    const std::string viewerWritten = dir_ / "logviewer.out";
    {
      const int out = ::open(viewerWritten.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      q9proc::StartOptions options;
      options.outputFd = out;
      ASSERT_EQ(viewer.Start({kFolder + "/q9LogViewer"}, options), 0);
      ::close(out);
    }
    std::string window;
    EXPECT_TRUE(q9test::WaitUntil([&] { return !(window = q9test::LogViewerWindow()).empty(); }, 60s));
    EXPECT_TRUE(q9test::WaitUntil([&] { return logCount(",Q9LOGVIEWER, ") > 0; }, 30s));
    if (!window.empty()) {
      EXPECT_EQ(q9test::OpenEachFilterListByAClick(viewer.Pid(), window,
                                                   [](const std::function<bool()>& done, std::chrono::milliseconds most) {
                                                     return q9test::WaitUntil(done, most);
                                                   }),
                "");
      q9test::XDo({"key", "Escape"});
    }
    if (viewer.Wait(20s) != q9proc::WaitResult::Exited) {
      ADD_FAILURE() << "the log view did not end";
      viewer.Signal(SIGKILL);
      viewer.Wait(5s);
    }
    EXPECT_EQ(viewer.ExitCode(), 0);
    EXPECT_EQ(logCount("assertion"), 0);
    EXPECT_EQ(Slurp(viewerWritten), "");
    EXPECT_EQ(toolkitWarnings(viewer.Pid()), "");

    // Closed by the control program, by the session its list names first.
    r = Solictl({"-info"});
    const std::size_t listed = r.out.find("status:\n\n");
    ASSERT_NE(listed, std::string::npos) << r.out;
    r = Solictl({"-stop", "/s", std::to_string(std::strtoul(r.out.c_str() + listed + 9, nullptr, 10))});
    EXPECT_NE(r.out.find("Vardle Client closed!\n"), std::string::npos) << r.out;
    EXPECT_TRUE(q9test::WaitUntil([&] { return Running(kFolder + "/q9qnclientW") == 0; }, 60s)) << r.out;
    EXPECT_EQ(Slurp(written), "");
    EXPECT_EQ(toolkitWarnings(client), "");
    windowManager.Signal(SIGTERM);
    windowManager.Wait(10s);
  }

  // The browser-hosted control: the control installer put it, from the
  // package's signed cabinet, in the control cache, and its class names that
  // copy, which finds the suite's shared layers in the program folder; the
  // program folder holds no copy of its own. Created by its class, it answers.
  const std::string controlCopy = kControlCache + "/libzrKelphost.so";
  EXPECT_FALSE(Exists(kFolder + "/libzrKelphost.so"));
  EXPECT_EQ(MachineText("Software\\Classes\\CLSID\\" + kControlClass + "\\InprocServer32", nullptr), controlCopy);
  r = RunProgram({"ldd", controlCopy});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("not found"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("libq9_platform_win.so => " + kFolder + "/libq9_platform_win.so"), std::string::npos) << r.out;
  r = RunProgram({Q9_PROBE, "com", "create", "ZRKelphost.Host"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.rfind(kControlClass + "\nIUnknown\nIDispatch\n", 0), 0u) << r.out;

  // The q9-vpn scheme's handler for every user of the machine: the program folder's host.
  r = RunProgram({"xdg-mime", "query", "default", "x-scheme-handler/q9-vpn"});
  EXPECT_EQ(r.out, "q9vpn-handler.desktop\n");
  EXPECT_NE(Slurp("/usr/share/applications/q9vpn-handler.desktop").find("Exec=\"" + kFolder + "/q9vpn\" %u\n"),
            std::string::npos);

  // The test programs that read registrations, scheme handlers, the program
  // folder and the log's place, beside the installation: started as from a
  // shell of the machine's user (its home, no other variable of this test),
  // each makes folders of its own and passes; the user's home and shared
  // temporary folder get nothing. Their private roots are made below the
  // test's folder, which goes with it.
  {
    const passwd* user = ::getpwuid(::getuid());
    ASSERT_NE(user, nullptr);
    const std::string home = user->pw_dir, readers = dir_ / "readers";
    fs::create_directories(readers);
    const std::set<std::string> homeBefore = MachineUsersEntries(home);
    std::vector<std::string> environment{"/usr/bin/env", "-i", "-C", Q9_BUILD_DIR, "HOME=" + home, "TMPDIR=" + readers};
    for (const char* name : {"PATH", "LANG", "ASAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char* v = std::getenv(name)) environment.push_back(std::string(name) + "=" + v);
    for (const Reader& reader : kReaders) {
      std::vector<std::string> args = environment;
      args.insert(args.end(), {reader.program, std::string("--gtest_filter=") + reader.filter});
      r = RunProgram(args, 240s);
      EXPECT_EQ(r.status, 0) << reader.program << "\n" << r.out;
      EXPECT_NE(r.out.find("[  PASSED  ]"), std::string::npos) << reader.program << "\n" << r.out;
      EXPECT_EQ(r.out.find("[  PASSED  ] 0 tests"), std::string::npos) << reader.program << " ran none";
    }
    EXPECT_EQ(MachineUsersEntries(home), homeBefore);
  }

  // The relay service: its unit verifies; the installed program runs in the
  // foreground with the driver's stand-in and stops at SIGTERM.
  r = RunProgram({"systemd-analyze", "verify", "/lib/systemd/system/Q9FltSrv.service"});
  EXPECT_EQ(r.status, 0) << r.out;
  {
    q9proc::Process driver, service;
    q9proc::StartOptions searched = captured;
    searched.searchPath = true;
    ASSERT_EQ(driver.Start({"python3", std::string(Q9_SOURCE_DIR) + "/tests/standins/fltdrv/fltdrv_standin.py",
                            "--socket", driverSocket, "--log", dir_ / "fltdrv.log", "--lifetime", "120"},
                           searched),
              0);
    ASSERT_TRUE(q9test::WaitUntil(
        [&] { return driver.Wait(1ms), driver.Output().find("\"ready\"") != std::string::npos; }, 10s));
    const std::string fixture = dir_ / "adapters.json";
    std::ofstream(fixture) << R"({"links": [{"index": 1, "name": "lo", "type": "loopback", "addresses": )"
                              R"([{"address": "127.0.0.1", "prefix": 8}]}, {"index": 2, "name": "eth0", "type": "ether", )"
                              R"("up": true, "addresses": [{"address": "127.0.0.5", "prefix": 8}], "dns": ["127.0.0.2"]}], )"
                              R"("defaultRoute": 2})";
    q9proc::StartOptions status = captured;
    status.environment = {"Q9_SERVICE_STATUS_FD=1"};
    ASSERT_EQ(service.Start({kFolder + "/Q9FltSrv", "--foreground", "--adapters", fixture}, status), 0);
    const std::string runningLine = "{\"state\":4,\"controls\":5,";
    EXPECT_TRUE(q9test::WaitUntil(
        [&] { return service.Wait(1ms), service.Output().find(runningLine) != std::string::npos; }, 30s))
        << service.Output();
    // A user outside the control group is refused; once the administrator
    // puts them in it, admitted; the relay's worker then runs as the relay
    // account, with root kept as its saved id.
    const std::vector<std::string> nobody{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    EXPECT_EQ(RelayClient(nobody).Send("open"), "open rpc 5");
    r = RunProgram({"adduser", "--quiet", "nobody", kControlGroup});
    ASSERT_EQ(r.status, 0) << r.out;
    {
      RelayClient member(nobody);
      EXPECT_EQ(member.Send("open"), "open 0");
      EXPECT_EQ(member.Send("add-static-w host1.test 127.0.0.55"), "add-static-w 0");
      const std::string u = std::to_string(relayUid);
      EXPECT_TRUE(q9test::WaitUntil(
          [&] { return ThreadsWithUids(service.Pid(), u + "\t" + u + "\t0\t" + u) == 1; }, 15s))
          << Slurp(dir_ / "FltRedirSrv.txt");
    }
    r = RunProgram({"deluser", "--quiet", "nobody", kControlGroup});
    EXPECT_EQ(r.status, 0) << r.out;
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(30s), q9proc::WaitResult::Exited);
    EXPECT_EQ(service.ExitCode(), 0) << service.Output();

    // As the service manager starts it: no --foreground, its notifications
    // to the manager's socket. Its log is in the machine's service folder,
    // where the log view looks.
    {
      const std::string notify = dir_ / "notify.sock";
      NotifySocket manager(notify);
      ASSERT_TRUE(manager.ok());
      q9proc::Process managed;
      q9proc::StartOptions started = captured;
      started.environment = {"NOTIFY_SOCKET=" + notify};
      ASSERT_EQ(managed.Start({kFolder + "/Q9FltSrv"}, started), 0);
      EXPECT_TRUE(q9test::WaitUntil(
          [&] { return managed.Wait(1ms), manager.Received().find("READY=1\n") != std::string::npos; }, 30s))
          << manager.Received() << managed.Output();
      EXPECT_TRUE(Exists(serviceLog));
      managed.Signal(SIGTERM);
      EXPECT_EQ(managed.Wait(30s), q9proc::WaitResult::Exited);
      EXPECT_EQ(managed.ExitCode(), 0) << managed.Output();
      EXPECT_NE(manager.Received().find("STOPPING=1\n"), std::string::npos) << manager.Received();
      EXPECT_NE(Slurp(serviceLog).find("Exit DNS relay service"), std::string::npos) << Slurp(serviceLog);
    }
    driver.Signal(SIGTERM);
    driver.Wait(10s);
  }

  // The purge: none of the package's files, none of the machine settings it
  // wrote; the user's own settings, profile and log stay.
  r = RunProgram({"apt-get", "purge", "-y", "q9-suite"});
  EXPECT_EQ(r.status, 0) << r.out;
  for (const std::string& file : files) EXPECT_FALSE(Exists(file)) << file;
  EXPECT_FALSE(Exists(kFolder));
  EXPECT_EQ(Entries(kControlCache), cachedBefore);
  EXPECT_EQ(Exists(kControlCache), controlCacheBefore);
  EXPECT_EQ(Exists("/var/lib/q9"), windowsFolderBefore);
  EXPECT_FALSE(Exists(serviceLog));
  EXPECT_EQ(Exists(serviceFolder), serviceFolderBefore);
  // The session's change of the DNS client settings leaves, empty, the keys
  // their backups were kept in; that is the session's, not the package's.
  for (const std::string& line : MachineValues())
    if (line.rfind("[HKEY_LOCAL_MACHINE\\SYSTEM", 0) == 0 && line.back() == ']' && !machineBefore.count(line))
      machineAfterPurge.insert(line);
  ExpectNoRegistrations(machineAfterPurge);
  EXPECT_TRUE(Exists(profile));
  EXPECT_NE(Slurp(dir_ / "q9/HKEY_CURRENT_USER.reg").find("\"LogLevel\"=dword:0000003f"), std::string::npos);
  EXPECT_TRUE(Exists(dir_ / "logterminal.txt"));

  ASSERT_EQ(lintian.Wait(240s), q9proc::WaitResult::Exited);
  std::istringstream report(lintian.Output());
  for (std::string l; std::getline(report, l);) EXPECT_NE(l.rfind("E: ", 0), 0u) << l;
}

}  // namespace
