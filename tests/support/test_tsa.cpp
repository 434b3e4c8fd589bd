/*
 * Runs a small HTTP server on a background thread that turns a complete request into a time stamp.
 * The constructor binds a port and starts Serve, which hands one connection at a time to Answer.
 * The content type there picks either the in-process PKCS#7 path (Unbase64, RequestBlob,
 * TimeStamp) or the external openssl path (Rfc3161Reply). On both paths an empty string means
 * failure and ends as a 400 reply. Owner and worker share the listening socket, so the destructor
 * joins the thread before closing it.
 */
#include "test_tsa.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

namespace q9test {
namespace {

// EVP_EncodeBlock writes four characters for every three bytes begun, plus a closing NUL, hence
// the + 1. For n = 4 the buffer is 4 * (6 / 3) + 1 = 9 bytes and the text 8.
std::string Base64(const unsigned char* p, int n) {
  std::string out(static_cast<std::size_t>(4 * ((n + 2) / 3)) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, n);
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::string Unbase64(const std::string& in) {
  std::string clean;
  for (char c : in)
    if (!std::isspace(static_cast<unsigned char>(c))) clean.push_back(c);
  std::string out(clean.size(), '\0');
  int len = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (len < 0) return {};
  // EVP_DecodeBlock counts padding as zero bytes: "QQ==" decodes to 3 bytes, so 3 - 2 = 1 is kept.
  // Without this the result would gain trailing zeros.
  std::size_t pad = 0;
  if (!clean.empty() && clean.back() == '=') ++pad;
  if (clean.size() > 1 && clean[clean.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(len) - pad);
  return out;
}

// The encrypted digest inside the request:
// SEQUENCE { OID, SEQUENCE { OID data, [0] { OCTET STRING blob } } }
bool RequestBlob(const std::string& der, std::string& blob) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = p + der.size();
  long len = 0;
  int tag = 0, cls = 0;
  // Steps over a header only, leaving p on the content and its length in len, while skip passes
  // the whole element. Bit 0x80 is ASN1_get_object's error flag, also set when the content would
  // run past the end; p moves only on success.
  auto enter = [&](int want) {
    const unsigned char* q = p;
    if (ASN1_get_object(&q, &len, &tag, &cls, end - p) & 0x80) return false;
    if (tag != want) return false;
    p = q;
    return true;
  };
  auto skip = [&]() {
    const unsigned char* q = p;
    if (ASN1_get_object(&q, &len, &tag, &cls, end - p) & 0x80) return false;
    p = q + len;
    return true;
  };
  if (!enter(V_ASN1_SEQUENCE) || !skip()) return false;  // request, its type
  if (!enter(V_ASN1_SEQUENCE) || !skip()) return false;  // content info, data
  // Only the header of [0] is passed, so that p lands on the OCTET STRING inside it.
  const unsigned char* q = p;
  if (ASN1_get_object(&q, &len, &tag, &cls, end - p) & 0x80) return false;  // [0]
  p = q;
  if (!enter(V_ASN1_OCTET_STRING)) return false;
  blob.assign(reinterpret_cast<const char*>(p), static_cast<std::size_t>(len));
  return true;
}

// Builds the message in steps (PKCS7_PARTIAL) so that the signing time can be set before the
// signature is made. The blob becomes the embedded content. A certificate or key that cannot be
// read leaves si null, and the result empty.
std::string TimeStamp(const Identity& tsa, std::int64_t when, const std::string& blob) {
  FILE* f = std::fopen(tsa.certFile.c_str(), "rb");
  X509* cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  f = std::fopen(tsa.keyFile.c_str(), "rb");
  EVP_PKEY* key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  std::string out;
  int flags = PKCS7_BINARY | PKCS7_NOSMIMECAP | PKCS7_PARTIAL;
  PKCS7* p7 = cert && key ? PKCS7_sign(nullptr, nullptr, nullptr, nullptr, flags) : nullptr;
  PKCS7_SIGNER_INFO* si = p7 ? PKCS7_sign_add_signer(p7, cert, key, EVP_sha256(), flags) : nullptr;
  if (si) {
    // Has to precede PKCS7_final, which would otherwise put in the current time. The signer info
    // takes over t, so it is not freed here.
    ASN1_TIME* t = ASN1_UTCTIME_set(nullptr, static_cast<time_t>(when));
    PKCS7_add_signed_attribute(si, NID_pkcs9_signingTime, V_ASN1_UTCTIME, t);
    BIO* in = BIO_new_mem_buf(blob.data(), static_cast<int>(blob.size()));
    if (PKCS7_final(p7, in, flags) == 1) {
      unsigned char* der = nullptr;
      int n = i2d_PKCS7(p7, &der);
      if (n > 0) out = Base64(der, n);
      OPENSSL_free(der);
    }
    BIO_free(in);
  }
  PKCS7_free(p7);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace

TsaServer::TsaServer(const Identity& tsa, std::int64_t signingTime) : tsa_(tsa), signingTime_(signingTime) {
  WriteFile(scratch_ / "tsa.cnf",
            "[ tsa ]\n"
            "default_tsa = tsa_config\n"
            "[ tsa_config ]\n"
            "serial = " + scratch_ / "serial" + "\n"
            "signer_digest = sha256\n"
            "default_policy = 1.3.6.1.4.1.55555.1.1\n"
            "digests = sha1, sha256, sha384, sha512\n"
            "ess_cert_id_alg = sha256\n");
  listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is zero, so the kernel picks a free one; getsockname then tells which.
  bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  listen(listen_, 4);
  // Started last, when the configuration, socket and port are ready. Clients that connect before
  // the thread first polls wait in the listen queue.
  thread_ = std::thread([this] { Serve(); });
}

// The shutdown wakes a waiting poll, and stop_ then ends the loop. Closing only after the join
// keeps the worker from using a descriptor number that has been given to something else.
TsaServer::~TsaServer() {
  stop_ = true;
  shutdown(listen_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  close(listen_);
}

std::string TsaServer::Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

void TsaServer::Serve() {
  while (!stop_) {
    pollfd p{listen_, POLLIN, 0};
    // The 100 ms limit makes the loop look at stop_ regularly even when no client comes.
    if (poll(&p, 1, 100) <= 0) continue;
    int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // A client that goes silent makes recv fail after 5 seconds, so it cannot hold up the single
    // worker, or the destructor, for ever.
    timeval tv{5, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Answer(client);
    close(client);
  }
}

void TsaServer::Answer(int client) {
  std::string req;
  char buf[4096];
  std::size_t headerEnd = std::string::npos;
  while (headerEnd == std::string::npos) {
    ssize_t n = recv(client, buf, sizeof buf, 0);
    if (n <= 0) return;
    req.append(buf, static_cast<std::size_t>(n));
    headerEnd = req.find("\r\n\r\n");
  }
  std::string head = req.substr(0, headerEnd);
  // Header names may come in any case. Only this copy is lowered, because the Base64 body is
  // case-sensitive.
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t cl = head.find("content-length:");
  std::size_t length = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 15));
  // Such a client holds its body back until it gets this interim reply, so it goes out before the
  // rest of the body is read.
  if (head.find("expect: 100-continue") != std::string::npos) {
    const char* cont = "HTTP/1.1 100 Continue\r\n\r\n";
    send(client, cont, std::strlen(cont), MSG_NOSIGNAL);
  }
  std::string body = req.substr(headerEnd + 4);
  while (body.size() < length) {
    ssize_t n = recv(client, buf, sizeof buf, 0);
    if (n <= 0) return;
    body.append(buf, static_cast<std::size_t>(n));
  }
  // Counted once the whole body is in, so broken-off requests are left out but those answered with
  // 400 are included.
  ++requests_;
  bool rfc3161 = head.find("content-type: application/timestamp-query") != std::string::npos;
  std::string answer;
  if (rfc3161) {
    answer = Rfc3161Reply(body);
  } else {
    std::string blob;
    if (RequestBlob(Unbase64(body), blob)) answer = TimeStamp(tsa_, signingTime_, blob);
  }
  std::string type = rfc3161 ? "application/timestamp-reply" : "application/octet-stream";
  std::string resp = answer.empty() ? "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                                    : "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " +
                                          std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer;
  send(client, resp.data(), resp.size(), MSG_NOSIGNAL);
}

// The DER reply of `openssl ts -reply` to a DER query, with the clock of that
// process moved to the signing time; empty when it fails.
std::string TsaServer::Rfc3161Reply(const std::string& query) {
  // The fixed names can be reused because Serve handles one request at a time.
  std::string in = scratch_ / "query.tsq", out = scratch_ / "reply.tsr";
  WriteFile(in, query);
  // A reply left by an earlier request must not be mistaken for this one.
  std::remove(out.c_str());
  // Seconds from now to the signing time. A time 600 seconds ahead gives "+600"; one 600 seconds
  // back gives "-600", whose sign comes from to_string.
  long long offset = static_cast<long long>(signingTime_) - static_cast<long long>(std::time(nullptr));
  std::string log;
  int rc = RunArgv({"faketime", "-f", (offset >= 0 ? "+" : "") + std::to_string(offset), "openssl", "ts", "-reply",
                    "-config", scratch_ / "tsa.cnf", "-queryfile", in, "-signer", tsa_.certFile, "-inkey", tsa_.keyFile,
                    "-chain", tsa_.issuersFile, "-out", out},
                   &log);
  if (rc != 0) {
    std::fprintf(stderr, "openssl ts -reply: %s\n", log.c_str());
    return {};
  }
  return ReadFile(out);
}

}  // namespace q9test
