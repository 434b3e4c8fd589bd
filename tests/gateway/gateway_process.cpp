/*
 * Runs the simulated gateway, a Python script, as a child process and drives it over HTTP. The
 * constructor forks the script and waits until a JSON state file in a fresh temporary folder gives
 * its two ports and its CA. From then on every order goes through control(), which sends one
 * request to the plain HTTP port by PlainHttpExchange and hands back status and body; its callers
 * here throw on a status other than 200. stop() ends and reaps the child, and pid_ is positive
 * only while there is one to reap.
 */
#include "gateway_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace q9gw {
namespace {

// Folds ASCII letters only, whatever the locale: 'A' (65) + 32 gives 'a' (97). Other bytes must
// match exactly.
bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// An empty TMPDIR counts as unset. mkdtemp writes the chosen name over the X's, so it needs a
// writable buffer with its own terminating NUL.
std::string MakeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/q9gw-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  return buf.data();
}

}  // namespace

// Gives the first match. A missing header and one with an empty value both give an empty string;
// hasHeader tells them apart.
std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (EqualNoCase(k, name)) return v;
  return {};
}

bool RecordedRequest::hasHeader(const std::string& name) const {
  for (const auto& h : headers)
    if (EqualNoCase(h.first, name)) return true;
  return false;
}

// Works on the raw text rather than the parsed headers, so spelling, spacing, order and repeated
// lines come out as they were sent.
std::vector<std::string> RecordedRequest::rawHeaderLines(const std::string& name) const {
  std::vector<std::string> out;
  std::size_t start = raw.find("\r\n");  // after the request line
  while (start != std::string::npos && start + 2 < raw.size()) {
    start += 2;
    std::size_t end = raw.find("\r\n", start);
    std::string line = raw.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The size test must come first, as it keeps the index inside the line. The colon must follow
    // the name at once: "Host" matches "host: a" but not "Hostname: a".
    if (line.size() > name.size() && line[name.size()] == ':' && EqualNoCase(line.substr(0, name.size()), name))
      out.push_back(line);
    start = end;
  }
  return out;
}

std::string PlainHttpExchange(int port, const std::string& request, int timeoutMs) {
  return PlainHttpExchange("127.0.0.1", port, request, timeoutMs);
}

// Throws only when the socket or the connection fails. After that it returns whatever arrived
// before the peer closed, an error came or the time ran out, so an answer may be empty or cut
// short. The timeout counts from the end of sending.
std::string PlainHttpExchange(const std::string& host, int port, const std::string& request, int timeoutMs) {
  // A colon occurs in IPv6 literals but not in IPv4 ones. No name is looked up: text that is no
  // numeric address, such as "localhost", falls back to the loopback address of the chosen family.
  const bool v6 = host.find(':') != std::string::npos;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_storage ss{};
  socklen_t length = 0;
  if (v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, host.c_str(), &sa->sin6_addr) != 1) sa->sin6_addr = in6addr_loopback;
    length = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &sa->sin_addr) != 1) sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *sa;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), length) != 0) {
    close(fd);
    throw std::runtime_error("connect to the gateway failed");
  }
  std::size_t off = 0;
  while (off < request.size()) {
    // send may take only part of the request, hence the offset. MSG_NOSIGNAL turns a closed peer
    // into an error return instead of a SIGPIPE that would end the test process. After a failure
    // the answer is still read, since the peer may have replied before closing.
    ssize_t n = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  std::string answer;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[4096];
  for (;;) {
    // Worked out anew each round, so a peer that trickles bytes cannot stretch the wait: with 1000
    // ms allowed and 300 gone, poll waits at most 700.
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return answer;
}

GatewayProcess::GatewayProcess(int lifetimeSeconds, const std::string& host, const std::string& clientCa,
                               Listening listening)
    : host_(host) {
  const bool loopback = host_ == "127.0.0.1" || host_ == "::1";
  in_addr address{};
  if (listening == Listening::Loopback && !loopback)
    throw std::runtime_error("the simulated gateway listens on loopback only");
  // inet_pton serves only as a syntax check here; the parsed address is not used further.
  if (listening == Listening::TestNamespace && inet_pton(AF_INET, host_.c_str(), &address) != 1)
    throw std::runtime_error("a namespace's gateway listens on an IPv4 address");
  dir_ = MakeTempDir();
  std::string state = dir_ + "/state.json";
  // The certificates are kept in the build tree and made once for all tests;
  // a namespace's address has a set of its own that names it.
  std::string certs = Q9_GATEWAY_CERT_DIR;
  if (listening == Listening::TestNamespace) certs += "/netns-" + host_;
  std::string lifetime = std::to_string(lifetimeSeconds);
  // The arguments are made before the fork: the child only executes.
  std::vector<std::string> args{"python3",  Q9_GATEWAY_SCRIPT, "--state", state, "--cert-dir",
                                certs,      "--lifetime",      lifetime, "--host", host_};
  if (!clientCa.empty()) args.insert(args.end(), {"--client-ca", clientCa});
  if (listening == Listening::TestNamespace) args.push_back("--in-test-namespace");
  // These pointers lead into the strings of args, which must stay unchanged until the exec. execvp
  // needs the closing null pointer.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Only stdin and stdout are silenced; stderr stays inherited, so the script's error messages
    // still show.
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
    }
    execvp("python3", argv.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent, which exit would run
    // and flush a second time. The parent's waitpid below then reports a gateway that ended at
    // start.
    _exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream f(state);
    if (f) {
      boost::property_tree::ptree pt;
      try {
        boost::property_tree::read_json(f, pt);
        https_port_ = pt.get<int>("https_port");
        http_port_ = pt.get<int>("http_port");
        ca_ = pt.get<std::string>("ca");
        return;
      } catch (const std::exception&) {
        // not complete yet
      }
    }
    int status = 0;
    // WNOHANG gives 0 while the child still runs. Once it is reaped its number may be reused, so
    // pid_ is cleared to keep stop() from signalling a stranger.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("the simulated gateway ended at start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // No destructor runs for an object whose constructor throws, so the child must be ended here.
  stop();
  throw std::runtime_error("the simulated gateway did not start in 20 s");
}

GatewayProcess::~GatewayProcess() {
  stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);  // on failure the folder stays; it holds only throw-away test files
  }
}

// Asks with SIGTERM, polls 100 times at 50 ms, about 5 s, then kills and waits without limit. A
// second call does nothing.
void GatewayProcess::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// Status 0 means that no HTTP answer came. HTTP/1.0 without keep-alive lets the server's close
// mark the end of the answer.
std::string GatewayProcess::control(const std::string& method, const std::string& path, const std::string& body,
                                    int* status) {
  std::ostringstream req;
  req << method << ' ' << path << " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: " << body.size()
      << "\r\nContent-Type: application/json\r\n\r\n"
      << body;
  std::string answer = PlainHttpExchange(host_, http_port_, req.str());
  *status = 0;
  // In "HTTP/1.0 200 OK" the code starts at index 9, and atoi stops at the blank after it.
  if (answer.size() > 12 && answer.compare(0, 5, "HTTP/") == 0) *status = std::atoi(answer.c_str() + 9);
  std::size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

void GatewayProcess::configure(const std::string& scenarioJson) {
  int status = 0;
  std::string body = control("POST", "/CONFIGURE", scenarioJson, &status);
  if (status != 200) throw std::runtime_error("gateway refused the scenario: " + body);
}

void GatewayProcess::reset() {
  int status = 0;
  control("POST", "/RESET", "", &status);
  if (status != 200) throw std::runtime_error("gateway reset failed");
}

void GatewayProcess::release(const std::string& hold) {
  int status = 0;
  control("POST", "/RELEASE", hold, &status);
  if (status != 200) throw std::runtime_error("gateway release failed");
}

// A record without method, target, path, headers or cookies makes property_tree throw; the other
// fields have defaults.
std::vector<RecordedRequest> GatewayProcess::recorded() {
  int status = 0;
  std::string body = control("GET", "/RECORDED", "", &status);
  if (status != 200) throw std::runtime_error("gateway /RECORDED failed");
  std::vector<RecordedRequest> out;
  // property_tree cannot read a top-level array; wrap it.
  std::istringstream in("{\"r\":" + body + "}");
  boost::property_tree::ptree pt;
  boost::property_tree::read_json(in, pt);
  for (const auto& item : pt.get_child("r")) {
    const auto& e = item.second;
    RecordedRequest r;
    r.method = e.get<std::string>("method");
    r.target = e.get<std::string>("target");
    r.path = e.get<std::string>("path");
    r.version = e.get<std::string>("version", "");
    r.body = e.get<std::string>("body", "");
    r.tls = e.get<bool>("tls", false);
    r.sni = e.get<std::string>("sni", "");
    r.clientCert = e.get<std::string>("client_cert", "");
    r.raw = e.get<std::string>("raw", "");
    // Each header is a two-element array of name and value, so order and repeats are kept.
    for (const auto& h : e.get_child("headers")) {
      auto it = h.second.begin();
      std::string k = it->second.data();
      ++it;
      r.headers.emplace_back(k, it->second.data());
    }
    // Cookies are an object keyed by name. Walking its children avoids a path lookup, which would
    // split a name at its dots.
    for (const auto& c : e.get_child("cookies")) r.cookies[c.first] = c.second.data();
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace q9gw
