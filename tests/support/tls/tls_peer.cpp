/*
 * Starts openssl as a child process, both for one-shot commands and for a long-running TLS server,
 * and offers a plain TCP client socket beside it. Spawn sets up the pipes and ReadSome drains
 * them; RunProgram builds on both, and the certificate maker runs its commands through RunProgram.
 * Certificates() fills its folder on the first call and hands out the same set afterwards. SServer
 * keeps its child's pipes open and lets a reader thread collect the output under a lock until Stop
 * ends the child, joins the thread and closes the pipe, in that order.
 */
#include "tls_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

// POSIX leaves this declaration to the program; Spawn passes it on so that children inherit the
// environment.
extern char** environ;

namespace q9tlstest {
namespace {

using Clock = std::chrono::steady_clock;

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

struct Spawned {
  pid_t pid = -1;
  int in = -1;   // the child's standard input
  int out = -1;  // the child's standard output and error
};

// Starts a program found on PATH with its output and errors in one pipe. The pipe ends are
// close-on-exec, so the child keeps only the copies dup2 makes as descriptors 0, 1 and 2. Without
// that it would hold the write end of its own input and never see it end. The caller owns the
// returned descriptors and must reap the pid.
Spawned Spawn(const std::vector<std::string>& argv, bool withStdin, const std::string& cwd = {}) {
  int inPipe[2] = {-1, -1}, outPipe[2];
  if (withStdin && pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (withStdin) posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 2);
  // Changes the folder in the child only; the test process stays where it is.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Spawned s;
  int rc = posix_spawnp(&s.pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its copy of the write end, or reading would never reach the end of the
  // stream after the child exits.
  close(outPipe[1]);
  if (withStdin) close(inPipe[0]);
  if (rc != 0) {
    close(outPipe[0]);
    if (withStdin) close(inPipe[1]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  s.out = outPipe[0];
  s.in = withStdin ? inPipe[1] : -1;
  return s;
}

// Reads what is there within the time; false at the end of the stream.
bool ReadSome(int fd, std::string* into, int timeoutMs) {
  // A timeout also answers true, with nothing appended, so callers loop on the result and check
  // their own deadline in between.
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return true;
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof(buf));
  if (n <= 0) return false;
  into->append(buf, static_cast<std::size_t>(n));
  return true;
}

// Throws with the tool's output on a non-zero status, so a failed step stops the making of
// certificates at once. The first argument is the subcommand and must be present.
void Openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  if (RunProgram(argv, &out) != 0) throw std::runtime_error("openssl " + args[0] + " failed: " + out);
}

// Makes keys and certificates in one folder. The stem names the files (stem.pem, stem.key,
// stem.csr, stem.ext), so two certificates with the same stem would overwrite each other.
struct Maker {
  std::string dir;

  std::string P(const std::string& name) const { return dir + "/" + name; }

  CertFiles Root(const std::string& stem, const std::string& cn) {
    CertFiles f{P(stem + ".pem"), P(stem + ".key")};
    Openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f.key, "-out", f.cert, "-days", "30", "-subj",
             "/CN=" + cn, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"});
    return f;
  }

  // A key and a request for the name.
  CertFiles Request(const std::string& stem, const std::string& cn) {
    CertFiles f{P(stem + ".pem"), P(stem + ".key")};
    Openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", f.key, "-out", P(stem + ".csr"), "-subj", "/CN=" + cn});
    return f;
  }

  // Writes the extension file for a leaf certificate and returns its path. An empty san leaves the
  // alternative names out, as for the client certificates.
  std::string Extensions(const std::string& stem, const std::string& san, const std::string& usage) {
    std::string text = "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n";
    text += "extendedKeyUsage=" + usage + "\n";
    if (!san.empty()) text += "subjectAltName=" + san + "\n";
    WriteText(P(stem + ".ext"), text);
    return P(stem + ".ext");
  }

  // The extensions come from the file because the request carries only the subject and key.
  // -CAcreateserial creates the CA's serial number file when there is none yet, so the first
  // certificate under a new root needs no preparation.
  CertFiles Issue(const CertFiles& ca, const std::string& stem, const std::string& cn, const std::string& san,
                  const std::string& usage) {
    CertFiles f = Request(stem, cn);
    Openssl({"x509", "-req", "-in", P(stem + ".csr"), "-CA", ca.cert, "-CAkey", ca.key, "-CAcreateserial", "-out",
             f.cert, "-days", "30", "-sha256", "-extfile", Extensions(stem, san, usage)});
    return f;
  }

  CertFiles SelfSigned(const std::string& stem, const std::string& cn, const std::string& san) {
    CertFiles f{P(stem + ".pem"), P(stem + ".key")};
    Openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f.key, "-out", f.cert, "-days", "30", "-subj",
             "/CN=" + cn, "-addext", "subjectAltName=" + san, "-addext", "extendedKeyUsage=serverAuth"});
    return f;
  }

  // Valid only during January 2020, made with the ca command (which sets any dates).
  CertFiles Expired(const CertFiles& ca, const std::string& stem, const std::string& cn, const std::string& san) {
    CertFiles f = Request(stem, cn);
    // The ca command keeps a database and expects it to be there: an empty index, a next serial
    // number in hexadecimal and a folder for copies. Each call writes the index and serial afresh.
    // The policy asks only for a common name, which is all that Request puts in the subject.
    std::filesystem::create_directories(P("ca-db/new"));
    WriteText(P("ca-db/index.txt"), "");
    WriteText(P("ca-db/serial"), "2001\n");
    WriteText(P("ca.cnf"), "[ca]\ndefault_ca=test\n[test]\ndir=" + P("ca-db") +
                               "\ndatabase=$dir/index.txt\nnew_certs_dir=$dir/new\nserial=$dir/serial\n"
                               "certificate=" + ca.cert + "\nprivate_key=" + ca.key +
                               "\ndefault_md=sha256\npolicy=any\nunique_subject=no\n[any]\ncommonName=supplied\n");
    Openssl({"ca", "-batch", "-config", P("ca.cnf"), "-in", P(stem + ".csr"), "-out", f.cert, "-notext", "-startdate",
             "20200101000000Z", "-enddate", "20200201000000Z", "-extfile", Extensions(stem, san, "serverAuth")});
    return f;
  }
};

// Ties the folder to the lifetime of the static in Certificates(). If a command throws half-way,
// the destructor still removes what was made so far; an empty dir means that no folder was
// created.
struct Holder {
  TestCertificates certs;
  ~Holder() {
    if (!certs.dir.empty()) std::filesystem::remove_all(certs.dir);
  }
};

}  // namespace

// Reads to the end of the output before waiting, since a child that fills the pipe would block and
// never exit. The time limit is checked between reads of at most 200 ms. A program killed by it,
// or by another signal, answers -1.
int RunProgram(const std::vector<std::string>& argv, std::string* output, int timeoutSeconds) {
  Spawned s = Spawn(argv, false);
  std::string out;
  auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
  while (ReadSome(s.out, &out, 200)) {
    if (Clock::now() > deadline) {
      kill(s.pid, SIGKILL);
      break;
    }
  }
  close(s.out);
  int status = 0;
  waitpid(s.pid, &status, 0);
  if (output) *output += out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const TestCertificates& Certificates() {
  // Initialisation of a local static runs once even when several threads call, and the others wait
  // for it. If it throws, the next call tries again in a new folder.
  static Holder holder = [] {
    Holder h;
    char tmpl[] = "/tmp/q9tlscerts-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    h.certs.dir = tmpl;
    Maker m{h.certs.dir};
    const std::string san = "DNS:localhost,IP:127.0.0.1,IP:::1";
    TestCertificates& c = h.certs;
    c.ca = m.Root("ca", "Q9 Test Root CA");
    c.server = m.Issue(c.ca, "server", "localhost", san, "serverAuth");
    c.selfSigned = m.SelfSigned("selfsigned", "localhost", san);
    c.expired = m.Expired(c.ca, "expired", "localhost", san);
    c.wrongHost = m.Issue(c.ca, "wronghost", "other.invalid", "DNS:other.invalid", "serverAuth");
    c.wrongPurpose = m.Issue(c.ca, "wrongpurpose", "localhost", san, "clientAuth");
    c.client = m.Issue(c.ca, "client1", "Q9 Test Client 1", "", "clientAuth");
    c.client2 = m.Issue(c.ca, "client2", "Q9 Test Client 2", "", "clientAuth");
    c.otherCa = m.Root("otherca", "Q9 Other Root CA");
    c.otherClient = m.Issue(c.otherCa, "otherclient", "Q9 Other Client", "", "clientAuth");
    return h;
  }();
  return holder.certs;
}

std::string Thumbprint(const std::string& pemFile) {
  std::string out, hex;
  if (RunProgram({"openssl", "x509", "-noout", "-fingerprint", "-sha1", "-in", pemFile}, &out) != 0) return hex;
  // Only what follows '=' is scanned, because the label before it has letters that would pass as
  // hex digits. "SHA1 Fingerprint=AB:0C" gives "AB0C"; without '=' the loop does not run and the
  // result is empty.
  const std::size_t eq = out.find('=');
  for (std::size_t i = eq == std::string::npos ? out.size() : eq + 1; i < out.size(); ++i) {
    const char c = out[i];
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) hex += c;
  }
  return hex;
}

// Answers 0 when binding fails. Another process can take the port once it is released, which is
// why SServer tries several times.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

SServer::SServer(const CertFiles& identity, const std::vector<std::string>& extra, const std::string& cwd) {
  // Writing to the input of a server that has ended would otherwise kill the test process. The
  // setting holds for the whole process; Send then sees a failed write instead.
  signal(SIGPIPE, SIG_IGN);
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreePort();
    std::vector<std::string> argv{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_), "-cert",
                                  identity.cert, "-key", identity.key};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Spawned s = Spawn(argv, true, cwd);
    pid_ = s.pid;
    stdin_ = s.in;
    stdout_ = s.out;
    output_.clear();
    // Until the reader thread exists, output_ belongs to this thread alone and needs no lock. The
    // wait ends at the ACCEPT line, at the end of the output when the server exits early, or after
    // 10 seconds.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    bool alive = true;
    while (alive && output_.find("ACCEPT") == std::string::npos && Clock::now() < deadline)
      alive = ReadSome(stdout_, &output_, 100);
    if (output_.find("ACCEPT") != std::string::npos) {
      // Reads into a chunk of its own and takes the lock only to append, so Output is never held
      // up by a waiting read. The thread ends when the server's output does.
      reader_ = std::thread([this] {
        std::string chunk;
        while (ReadSome(stdout_, &chunk, 200)) {
          if (chunk.empty()) continue;
          std::lock_guard<std::mutex> g(lock_);
          output_ += chunk;
          chunk.clear();
          more_.notify_all();
        }
      });
      return;
    }
    Stop();  // the port was taken meanwhile, or the server refused its arguments
  }
  throw std::runtime_error("openssl s_server did not start: " + output_);
}

SServer::~SServer() { Stop(); }

// A pipe may take only part of the text, so the loop goes on with the rest. After Stop, or once
// the server is gone, the text is dropped without an error.
void SServer::Send(const std::string& text) {
  if (stdin_ < 0) return;
  const char* p = text.data();
  std::size_t left = text.size();
  while (left) {
    ssize_t n = write(stdin_, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// An empty want returns at once. When the time runs out the output so far is returned anyway, so
// the caller must check for the text itself. The result is a copy taken under the lock.
std::string SServer::Output(const std::string& want, int timeoutMs) {
  std::unique_lock<std::mutex> g(lock_);
  more_.wait_for(g, std::chrono::milliseconds(timeoutMs),
                 [&] { return want.empty() || output_.find(want) != std::string::npos; });
  return output_;
}

// May be called repeatedly: pid and descriptors are set to -1 once dealt with, so the destructor
// can follow an explicit call. The collected output stays, and the constructor uses it in its
// error message.
void SServer::Stop() {
  if (stdin_ >= 0) close(stdin_);
  stdin_ = -1;
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Gives the server 50 * 20 ms, about one second, to end after SIGTERM before it is killed.
    // Either way waitpid reaps it, so no zombie is left.
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_ = -1;
  // The child has to be gone before this join, and stdout_ may be closed only after it, because
  // the reader still uses that descriptor.
  if (reader_.joinable()) reader_.join();  // ends at the end of the server's output
  if (stdout_ >= 0) close(stdout_);
  stdout_ = -1;
}

// A refused connection does not throw; it leaves fd_ at -1, and callers check ok() before using
// the socket.
LoopbackSocket::LoopbackSocket(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  // Turns off Nagle's algorithm, so small writes go out at once instead of waiting to be joined
  // with later ones.
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

LoopbackSocket::~LoopbackSocket() {
  if (fd_ >= 0) close(fd_);
}

// Loops because send may take only part of the data. On false some bytes may already have gone
// out. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE.
bool LoopbackSocket::SendAll(const unsigned char* data, std::size_t n) {
  while (n) {
    ssize_t w = send(fd_, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Does a single recv, so fewer than n bytes may come back; a caller that needs an exact amount has
// to loop.
long LoopbackSocket::Receive(unsigned char* buf, std::size_t n, int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return -1;
  ssize_t r = recv(fd_, buf, n, 0);
  return r < 0 ? -1 : static_cast<long>(r);
}

}  // namespace q9tlstest
