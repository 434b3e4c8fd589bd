// A time-stamping authority on loopback for signing tests, in both forms a
// signer asks for (osslsigncode -t, -ts): the Authenticode request (a
// counter-signature of the signature's encrypted digest) answered with a
// PKCS#7 message signed by its own certificate, and the RFC 3161 request
// (application/timestamp-query) answered by `openssl ts -reply` run under
// faketime. Both carry the time it is told to use.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "temp_dir.h"
#include "test_pki.h"

namespace q9test {

class TsaServer {
 public:
  // signingTime: seconds since 1970 written into every time stamp (to the
  // second or so in the RFC 3161 form, whose clock runs on from it).
  TsaServer(const Identity& tsa, std::int64_t signingTime);
  ~TsaServer();
  TsaServer(const TsaServer&) = delete;
  TsaServer& operator=(const TsaServer&) = delete;
  std::string Url() const;
  int Requests() const { return requests_; }

 private:
  void Serve();
  void Answer(int client);
  std::string Rfc3161Reply(const std::string& query);
  Identity tsa_;
  TempDir scratch_;
  std::int64_t signingTime_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace q9test
