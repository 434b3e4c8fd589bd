// TLS test peers: throw-away certificates made with the openssl tool (req,
// x509, ca), an "openssl s_server" on loopback that the test feeds through
// its standard input, and a small blocking loopback socket.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace q9tlstest {

struct CertFiles {
  std::string cert;  // PEM
  std::string key;   // PEM, unencrypted
};

// Made once per process in a private folder (removed at exit):
//   ca            the test root ("Q9 Test Root CA")
//   server        issued by ca for localhost, 127.0.0.1 and ::1, server use
//   selfSigned    self-signed for localhost
//   expired       issued by ca for localhost, valid only in 2020
//   wrongHost     issued by ca for other.invalid
//   wrongPurpose  issued by ca for localhost, client use only
//   client, client2  issued by ca, client use ("Q9 Test Client 1/2")
//   otherCa, otherClient  a second root and a client certificate under it
struct TestCertificates {
  std::string dir;
  CertFiles ca, server, selfSigned, expired, wrongHost, wrongPurpose, client, client2, otherCa, otherClient;
};
const TestCertificates& Certificates();

// Runs a program (no shell) and answers its exit status; its output is
// appended to *output when given.
int RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr, int timeoutSeconds = 60);

// The SHA-1 thumbprint of a PEM certificate in upper-case hexadecimal, as the
// certificate store names it (the openssl program's fingerprint); empty when
// the file cannot be read.
std::string Thumbprint(const std::string& pemFile);

// A free TCP port on 127.0.0.1 (bound and released).
int FreePort();

class SServer {
 public:
  // "openssl s_server -accept 127.0.0.1:PORT -cert CERT -key KEY" plus the extra
  // arguments, run in cwd when given (-WWW serves files from there); waits (10 s
  // at most) until it accepts. Throws std::runtime_error.
  SServer(const CertFiles& identity, const std::vector<std::string>& extra = {}, const std::string& cwd = {});
  ~SServer();
  SServer(const SServer&) = delete;
  SServer& operator=(const SServer&) = delete;

  int port() const { return port_; }
  // Writes to the server's standard input (what it sends to its client; a
  // line "Q" makes it send a close notify and end).
  void Send(const std::string& text);
  // Everything the server printed so far (waits up to timeoutMs for text to contain `want`).
  std::string Output(const std::string& want = {}, int timeoutMs = 0);
  void Stop();

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int port_ = 0;
  // The server's output is read all the time, so a busy server never blocks on it.
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable more_;
  std::string output_;
};

// A connected loopback TCP socket (127.0.0.1).
class LoopbackSocket {
 public:
  explicit LoopbackSocket(int port);
  ~LoopbackSocket();
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool SendAll(const unsigned char* data, std::size_t n);
  // Bytes read (0 at the peer's end, -1 on error or when nothing came within timeoutMs).
  long Receive(unsigned char* buf, std::size_t n, int timeoutMs);

 private:
  int fd_ = -1;
};

}  // namespace q9tlstest
