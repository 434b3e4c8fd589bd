// Runs proxy auto-configuration scripts in tests with a fixed clock and a
// resolver that knows only the names a test gives it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>

#include "PACParser.h"

class FakePacEnvironment : public IPacEnvironment {
 public:
  bool CurrentTime(bool utc, std::tm* out) override {
    *out = utc ? utc_ : local_;
    return true;
  }
  bool ResolveName(const std::string& name, std::vector<std::uint32_t>* addresses) override {
    lookups.push_back(name);
    // A resolver whose server does not answer takes its time.
    if (lookupTime.count() > 0) std::this_thread::sleep_for(lookupTime);
    auto it = hosts.find(name);
    if (it == hosts.end()) return false;
    for (const std::string& a : it->second) {
      in_addr ia{};
      inet_pton(AF_INET, a.c_str(), &ia);
      addresses->push_back(ia.s_addr);
    }
    return !addresses->empty();
  }

  // month 1..12; the week day follows from the date.
  static std::tm Make(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    std::time_t s = timegm(&t);
    std::tm out{};
    gmtime_r(&s, &out);
    return out;
  }
  void SetLocal(const std::tm& t) { local_ = t; }
  void SetUtc(const std::tm& t) { utc_ = t; }
  void SetBoth(const std::tm& t) { local_ = utc_ = t; }

  std::map<std::string, std::vector<std::string>> hosts;  // "" is this machine
  std::vector<std::string> lookups;
  std::chrono::milliseconds lookupTime{0};  // how long each lookup takes

 private:
  std::tm local_ = Make(2024, 3, 13, 12, 0, 0);
  std::tm utc_ = Make(2024, 3, 13, 12, 0, 0);
};

using ParserPtr = std::unique_ptr<CPACParser, UReleaser<CPACParser>>;

// A parser with the script loaded, or null when loading failed.
inline ParserPtr LoadPac(const std::string& script) {
  ParserPtr p(new CPACParser());
  if (!p->InitializeScriptFrame() || !p->LoadScript(script.c_str())) return nullptr;
  return p;
}

inline std::optional<std::string> FindProxy(CPACParser& p, const char* url, const char* host) {
  char* answer = nullptr;
  if (!p.FindProxyForURL(url, host, &answer)) return std::nullopt;
  std::string s(answer);
  std::free(answer);
  return s;
}

class PacTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = SetPacEnvironment(&env); }
  void TearDown() override { SetPacEnvironment(previous_); }

  // The text of a JavaScript expression evaluated in the script environment.
  std::string Eval(const std::string& expression) {
    ParserPtr p = LoadPac("function FindProxyForURL(url, host) { return String(" + expression + "); }");
    if (!p) return "<load failed>";
    auto r = FindProxy(*p, "http://x/", "x");
    return r ? *r : "<call failed>";
  }

  FakePacEnvironment env;

 private:
  IPacEnvironment* previous_ = nullptr;
};
