// Stand-in of the installer service and of its user-mode installer processes:
// listens on a sequenced-packet local socket, speaks the installer protocol
// byte for byte and answers as its command line scripts it.
//
//   q9_installer_standin --socket PATH [options]
//     --version A.B.C.D          version answered to version requests (default 1.0.0.0)
//     --answers N[,N...]         install results in turn; the last one repeats (default 0)
//     --new-version A.B.C.D      after answering 2: the version it has once it is back
//     --restart-ms N             after answering 2: gone (no socket) for N ms first
//     --answer-delay-ms N        wait so long before answering an install request
//     --raw-reply HEX            install requests get these bytes as the reply instead
//     --version-raw-reply HEX    version requests get these bytes as the reply instead
//     --record DIR               every message received is kept as DIR/NNNN.bin, the
//                                packages as DIR/package-N.bin, a line per request in DIR/log.txt
//     --user NAME                serve as that account (bound as root, then dropped)
//     --ready FILE               gets its process id and a line end once the socket listens
//
// It ends on SIGTERM or SIGINT and removes its socket.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uint32_t kMagic = 0x5545AABB;
volatile std::sig_atomic_t g_stop = 0;

struct Options {
  std::string socket, record, user, ready;
  std::uint64_t version = (1ull << 48);
  std::uint64_t newVersion = 0;
  std::vector<std::int64_t> answers{0};
  int restartMs = 0;
  int answerDelayMs = 0;
  std::string rawReply, versionRawReply;
};

std::uint64_t ParseVersion(const std::string& text) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (std::sscanf(text.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) {
    std::fprintf(stderr, "bad version %s\n", text.c_str());
    std::exit(2);
  }
  return (std::uint64_t(a) << 48) | (std::uint64_t(b) << 32) | (std::uint64_t(c) << 16) | d;
}

std::string ParseHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::uint32_t Word(const std::string& m, std::size_t at) {
  std::uint32_t v = 0;
  if (m.size() >= at + 4) std::memcpy(&v, m.data() + at, 4);
  return v;
}

std::string Reply(std::uint32_t w1, std::uint32_t w2) {
  std::uint32_t r[5] = {kMagic, 20, 4, w1, w2};
  return std::string(reinterpret_cast<const char*>(r), sizeof r);
}

class Recorder {
 public:
  explicit Recorder(std::string dir) : dir_(std::move(dir)) {}
  void Message(const std::string& m) {
    if (dir_.empty()) return;
    char name[32];
    std::snprintf(name, sizeof name, "/%04d.bin", ++messages_);
    std::ofstream(dir_ + name, std::ios::binary) << m;
  }
  void Package(const std::string& data) {
    if (dir_.empty()) return;
    std::ofstream(dir_ + "/package-" + std::to_string(++packages_) + ".bin", std::ios::binary) << data;
  }
  void Line(const std::string& line) {
    if (dir_.empty()) return;
    std::ofstream(dir_ + "/log.txt", std::ios::app) << line << "\n";
  }

 private:
  std::string dir_;
  int messages_ = 0, packages_ = 0;
};

void DropTo(const std::string& user) {
  struct passwd* pw = ::getpwnam(user.c_str());
  if (!pw || ::setgroups(0, nullptr) != 0 || ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) {
    std::perror("drop privileges");
    std::exit(4);
  }
}

// Bound as the starting account, listening as the serving one: the peer
// credentials a client sees are those of the listen call.
int Listen(const Options& o, bool drop = false) {
  ::unlink(o.socket.c_str());
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", o.socket.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("bind");
    std::exit(3);
  }
  if (drop) DropTo(o.user);
  if (::listen(fd, 8) != 0) {
    std::perror("listen");
    std::exit(3);
  }
  return fd;
}

// One message; false at the end of the connection.
bool Receive(int fd, std::string& m) {
  std::vector<char> buf(1 << 17);
  ssize_t n;
  do n = ::recv(fd, buf.data(), buf.size(), 0);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  m.assign(buf.data(), static_cast<std::size_t>(n));
  return true;
}

std::string Utf8Name(const std::string& m) {
  std::string out;
  for (std::size_t i = 12; i + 1 < 532 && i + 1 < m.size(); i += 2) {
    unsigned u = static_cast<unsigned char>(m[i]) | (static_cast<unsigned char>(m[i + 1]) << 8);
    if (!u) break;
    if (u < 0x80) out.push_back(static_cast<char>(u));
    else if (u < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (u >> 6)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (u >> 12)));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
  }
  return out;
}

void Send(int fd, const std::string& m) { (void)::send(fd, m.data(), m.size(), MSG_NOSIGNAL); }

void OnSignal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--socket") o.socket = next();
    else if (a == "--version") o.version = ParseVersion(next());
    else if (a == "--new-version") o.newVersion = ParseVersion(next());
    else if (a == "--restart-ms") o.restartMs = std::atoi(next().c_str());
    else if (a == "--answer-delay-ms") o.answerDelayMs = std::atoi(next().c_str());
    else if (a == "--raw-reply") o.rawReply = ParseHex(next());
    else if (a == "--version-raw-reply") o.versionRawReply = ParseHex(next());
    else if (a == "--record") o.record = next();
    else if (a == "--user") o.user = next();
    else if (a == "--ready") o.ready = next();
    else if (a == "--answers") {
      o.answers.clear();
      std::string list = next();
      for (std::size_t p = 0; p <= list.size();) {
        std::size_t c = list.find(',', p);
        o.answers.push_back(std::stoll(list.substr(p, c == std::string::npos ? std::string::npos : c - p), nullptr, 0));
        if (c == std::string::npos) break;
        p = c + 1;
      }
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (o.socket.empty()) {
    std::fprintf(stderr, "--socket is required\n");
    return 2;
  }
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  if (!o.record.empty()) ::mkdir(o.record.c_str(), 0755);
  Recorder rec(o.record);
  // Opened before a change of account, which may not write there.
  std::ofstream ready;
  if (!o.ready.empty()) ready.open(o.ready);
  int listener = Listen(o, !o.user.empty());
  if (ready.is_open()) {
    ready << ::getpid() << "\n";
    ready.close();
  }
  std::size_t installs = 0;

  while (!g_stop) {
    pollfd p{listener, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r <= 0) continue;
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string m;
    if (!Receive(c, m)) {
      ::close(c);
      continue;
    }
    rec.Message(m);
    std::uint32_t length = Word(m, 4), command = Word(m, 8);
    if (command == 3) {
      rec.Line("version");
      Send(c, o.versionRawReply.empty() ? Reply(std::uint32_t(o.version >> 32), std::uint32_t(o.version)) : o.versionRawReply);
    } else if (command == 5) {
      rec.Line("window " + std::to_string(Word(m, 12)) + " length " + std::to_string(length));
      Send(c, Reply(0, 0));
    } else if (command == 2) {
      std::string data = m.size() > 532 ? m.substr(532) : std::string();
      std::string sizes;
      std::string more;
      while (532 + data.size() < length && Receive(c, more)) {
        rec.Message(more);
        sizes += " " + std::to_string(more.size());
        data += more;
      }
      rec.Package(data);
      std::int64_t answer = o.answers[std::min(installs, o.answers.size() - 1)];
      ++installs;
      rec.Line("install name=" + Utf8Name(m) + " length=" + std::to_string(length) + " header=" +
               std::to_string(m.size()) + " data=" + std::to_string(data.size()) + " messages=" + sizes.substr(sizes.empty() ? 0 : 1) +
               " answer=" + std::to_string(answer));
      for (int waited = 0; waited < o.answerDelayMs && !g_stop; waited += 10) ::usleep(10000);
      Send(c, o.rawReply.empty() ? Reply(static_cast<std::uint32_t>(answer), 0) : o.rawReply);
      if (answer == 2) {
        // Replaces itself: gone for a while, then back with its new version.
        ::close(c);
        ::close(listener);
        ::unlink(o.socket.c_str());
        for (int waited = 0; waited < o.restartMs && !g_stop; waited += 10) ::usleep(10000);
        if (o.newVersion) o.version = o.newVersion;
        listener = Listen(o);
        rec.Line("restarted");
        continue;
      }
    } else {
      rec.Line("unknown " + std::to_string(command));
      Send(c, Reply(0xFFFFFFFFu, 0));
    }
    ::close(c);
  }
  ::close(listener);
  ::unlink(o.socket.c_str());
  return 0;
}
