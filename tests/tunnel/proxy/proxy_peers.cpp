/*
 * Runs squid, tinyproxy and a scripted Python proxy as child processes on loopback and reads back
 * what they log. Each constructor writes its input files into its own temporary folder, starts the
 * program through ChildProcess and returns only once the proxy is ready, so the port can be used
 * straight away. Squid and TinyProxy choose the port and wait until it accepts connections, while
 * ScriptedProxy learns it from a state file. A start that fails throws with the program's output
 * in the message. The process member is declared after the folder, so the program is stopped
 * before the folder object is destroyed, also when a constructor throws.
 */
#include "proxy_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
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

#include "../../support/free_port.h"

namespace q9peers {
namespace {

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
  // A failed open leaves the stream in a failed state too, so this one check covers both the open
  // and the write.
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::string Trim(const std::string& s) {
  std::size_t a = s.find_first_not_of(" \t\r\n");
  // Without this check a blank string would reach substr with npos as its start, which throws.
  if (a == std::string::npos) return {};
  std::size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

bool EqualNoCase(const std::string& a, const std::string& b) {
  // Equal lengths also keep b[i] in range in the loop below.
  if (a.size() != b.size()) return false;
  // The casts matter because tolower is undefined for negative values, which a plain char can hold
  // for bytes above 127.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// "$1$" crypt hash through openssl, for the htpasswd file of basic_ncsa_auth.
std::string CryptPassword(const std::string& password, const std::string& dir) {
  // The password goes in through a file on stdin, so it needs no shell quoting and does not show
  // in the argument list. The paths stand in single quotes, so dir must not contain one.
  std::string in = dir + "/pw.in", out = dir + "/pw.out";
  WriteFile(in, password + "\n");
  std::string cmd = "openssl passwd -1 -stdin < '" + in + "' > '" + out + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl passwd failed");
  // The clear text is removed once hashed. pw.out stays and is overwritten for the next user.
  std::filesystem::remove(in);
  return Trim(ReadFile(out));
}

}  // namespace

void ChildProcess::start(const std::vector<std::string>& argv, const std::string& logFile) {
  // The array is built before the fork, so the child has no memory to allocate. It points into
  // argv's strings, which outlive the exec call, and execvp needs the closing null.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // With its own process group the child can be signalled together with its helpers, which
    // stop() does through the negative pid.
    setpgid(0, 0);
    int in = open("/dev/null", O_RDONLY);
    int out = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in >= 0) dup2(in, 0);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    execvp(args[0], args.data());
    // Reached only if execvp failed. _exit skips the exit handlers and stream buffers copied from
    // the test process. start() itself does not report this: callers notice that the port never
    // opens or that running() turns false.
    _exit(127);
  }
}

bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  // With WNOHANG the call returns 0 while the child lives and its pid once it has ended. That also
  // reaps it, so pid_ is cleared to keep stop() from signalling a number the system may have given
  // to another process.
  if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void ChildProcess::stop() {
  // Nothing was started or the child is already reaped, so stop() can be called twice, as when the
  // destructor follows an explicit call.
  if (pid_ <= 0) return;
  // The child leads its own group, so helpers it started end with it.
  kill(-pid_, SIGTERM);
  // 100 rounds of 50 ms give the child about 5 s to end by itself.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(-pid_, SIGKILL);
  // This wait can block because SIGKILL cannot be caught or ignored.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

int FreeLoopbackPort() { return q9test::FreePort(); }

bool WaitForPort(int port, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The clock is checked before each attempt, so a timeout of 0 returns false without trying to
  // connect.
  while (std::chrono::steady_clock::now() < deadline) {
    // Each attempt takes a new socket, since one whose connect failed cannot be portably reused.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A file that does not exist gives an empty string, not an error, so logs can be read before the
// program has created them.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

Squid::Squid(const SquidOptions& o) {
  const std::string& d = dir_.path();
  port_ = FreeLoopbackPort();
  std::ostringstream conf;
  conf << "http_port 127.0.0.1:" << port_ << "\n"
       << "pid_filename " << d << "/squid.pid\n"
       << "cache_log " << d << "/cache.log\n"
       << "access_log " << d << "/access.log\n"
       << "coredump_dir " << d << "\n"
       << "cache deny all\ncache_mem 8 MB\nshutdown_lifetime 0 seconds\npinger_enable off\n"
       << "visible_hostname q9-test-proxy\n"
       // Any name the proxy must resolve stays on this machine.
       << "dns_nameservers 127.0.0.1\n";
  if (!o.basicUsers.empty()) {
    std::string users;
    // One "user:hash" line per user, the format basic_ncsa_auth reads.
    for (const auto& [u, p] : o.basicUsers) users += u + ":" + CryptPassword(p, d) + "\n";
    WriteFile(d + "/passwd", users);
    conf << "auth_param basic program /usr/lib/squid/basic_ncsa_auth " << d << "/passwd\n"
         << "auth_param basic children 2\nauth_param basic realm " << o.basicRealm << "\n";
  }
  if (o.ntlm) conf << "auth_param ntlm program /usr/lib/squid/ntlm_fake_auth\nauth_param ntlm children 2\n";
  // Either scheme makes authentication compulsory; with neither, local clients pass freely. Squid
  // applies the first http_access rule that matches, so the "deny all" added last catches only
  // what the rule before it let through to it.
  if (!o.basicUsers.empty() || o.ntlm)
    conf << "acl authed proxy_auth REQUIRED\nhttp_access allow authed\n";
  else
    conf << "http_access allow localhost\n";
  conf << "http_access deny all\n";
  WriteFile(d + "/squid.conf", conf.str());
  // Run as root, squid changes to its own user, which must reach the folder.
  if (geteuid() == 0) {
    // Without a "proxy" account ownership stays as it is. The loop comes after the last file is
    // written so that it covers the configuration and the password file; it does not visit the
    // folder itself, which gets its own chown.
    if (passwd* pw = getpwnam("proxy")) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(d))
        if (chown(e.path().c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown failed");
      if (chown(d.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown failed");
    }
  }
  // Squid names its shared memory segments after its service name: each
  // instance has its own, or one started beside another refuses to run.
  const std::string service = "q9test" + std::to_string(getpid()) + "p" + std::to_string(port_);
  // -N keeps squid in the foreground, so pid_ is squid itself and stop() reaches it.
  process_.start({"squid", "-N", "-n", service, "-f", d + "/squid.conf"}, d + "/squid.out");
  if (!WaitForPort(port_, 20000))
    throw std::runtime_error("squid did not start: " + ReadFile(d + "/cache.log") + ReadFile(d + "/squid.out"));
}

std::string Squid::accessLog() const { return ReadFile(dir_.path() + "/access.log"); }

TinyProxy::TinyProxy() {
  const std::string& d = dir_.path();
  port_ = FreeLoopbackPort();
  std::ostringstream conf;
  conf << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\n"
       << "Allow 127.0.0.1\nLogLevel Info\n"
       << "PidFile \"" << d << "/tinyproxy.pid\"\n";
  // Only root can change user, so these lines are left out otherwise.
  if (geteuid() == 0) conf << "User nobody\nGroup nogroup\n";
  WriteFile(d + "/tinyproxy.conf", conf.str());
  // -d keeps tinyproxy in the foreground, under the pid that stop() signals.
  process_.start({"tinyproxy", "-d", "-c", d + "/tinyproxy.conf"}, d + "/tinyproxy.out");
  if (!WaitForPort(port_, 20000)) throw std::runtime_error("tinyproxy did not start: " + ReadFile(d + "/tinyproxy.out"));
}

ScriptedProxy::ScriptedProxy(const std::string& answersJson) {
  const std::string& d = dir_.path();
  WriteFile(d + "/scenario.json", answersJson);
  process_.start({"python3", Q9_SCRIPTED_PROXY, "--scenario", d + "/scenario.json", "--record", d + "/record.jsonl",
                  "--state", d + "/state.json"},
                 d + "/proxy.out");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream f(d + "/state.json");
    if (f) {
      boost::property_tree::ptree pt;
      // The file may be seen before it is completely written. Parsing then throws, and the next
      // round tries again.
      try {
        boost::property_tree::read_json(f, pt);
        port_ = pt.get<int>("port");
        return;
      } catch (const std::exception&) {
      }
    }
    // A script that has already exited will not write its state, so the wait ends early instead of
    // using up the 20 s.
    if (!process_.running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("scripted proxy did not start: " + ReadFile(d + "/proxy.out"));
}

// The record holds one JSON object per line and is read afresh on each call, so the result covers
// the requests recorded so far. A line that is not valid JSON throws.
std::vector<ProxyRequest> ScriptedProxy::requests() const {
  std::vector<ProxyRequest> out;
  std::istringstream lines(ReadFile(dir_.path() + "/record.jsonl"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    boost::property_tree::ptree pt;
    std::istringstream in(line);
    boost::property_tree::read_json(in, pt);
    ProxyRequest r;
    r.line = pt.get<std::string>("line");
    for (const auto& h : pt.get_child("headers")) {
      // A property tree keeps a JSON array as children without keys, so the name is the first
      // child and the value the second: ["A", "1"] becomes the pair A and 1. A missing value
      // becomes an empty string. Order and repeated headers are kept.
      auto it = h.second.begin();
      std::string k = it->second.data();
      ++it;
      r.headers.emplace_back(k, it == h.second.end() ? std::string() : it->second.data());
    }
    out.push_back(std::move(r));
  }
  return out;
}

// An absent header and an empty one both give an empty string; hasHeader() tells them apart.
std::string ProxyRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (EqualNoCase(k, name)) return Trim(v);
  return {};
}

bool ProxyRequest::hasHeader(const std::string& name) const {
  for (const auto& h : headers)
    if (EqualNoCase(h.first, name)) return true;
  return false;
}

}  // namespace q9peers
