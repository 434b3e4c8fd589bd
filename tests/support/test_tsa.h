// A time-stamping authority on loopback for signing tests: answers the
// Authenticode time-stamp request (a counter-signature of the signature's
// encrypted digest) with a PKCS#7 message signed by its own certificate,
// carrying the signing time it is told to use.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "test_pki.h"

namespace q9test {

class TsaServer {
 public:
  // signingTime: seconds since 1970 written into every time stamp.
  TsaServer(const Identity& tsa, std::int64_t signingTime);
  ~TsaServer();
  TsaServer(const TsaServer&) = delete;
  TsaServer& operator=(const TsaServer&) = delete;
  std::string Url() const;
  int Requests() const { return requests_; }

 private:
  void Serve();
  void Answer(int client);
  Identity tsa_;
  std::int64_t signingTime_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace q9test
