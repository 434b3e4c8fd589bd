// Stand-in of the software-token automation library: the six functions with
// the argument order and results the client relies on, fixed codes, a token
// list and a default index from the environment, errors on request, and
// counters of opened and closed services.
//
// Environment, read at each OpenTokenService:
//   STANDIN_TOKENS          serial numbers, comma-separated (default "000123456789")
//   STANDIN_DEFAULT_INDEX   index of the default token (default 0)
//   STANDIN_FAIL            comma-separated calls that fail: open, enum, current,
//                           next, errortext (GetTokenError itself)
// Codes: GetCurrentCode gives A "11111111", B "22222222"; GetNextCode A
// "33333333", B "44444444" (B is the one an all-zero PIN selects).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::mutex g_lock;
int g_opens = 0, g_closes = 0;
std::int32_t g_nextHandle = 1;
std::vector<std::string> g_tokens;
int g_default = 0;
std::string g_fail;
std::string g_lastSerial, g_lastError;

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

void ReadSettings() {
  g_tokens.clear();
  std::stringstream list(Env("STANDIN_TOKENS", "000123456789"));
  for (std::string t; std::getline(list, t, ',');)
    if (!t.empty()) g_tokens.push_back(t);
  g_default = std::atoi(Env("STANDIN_DEFAULT_INDEX", "0").c_str());
  g_fail = Env("STANDIN_FAIL", "");
}

bool Fails(const char* what) { return ("," + g_fail + ",").find(std::string(",") + what + ",") != std::string::npos; }

int Refuse(const char* what) {
  g_lastError = std::string("stand-in refused ") + what;
  return 0;
}

int Code(const char* serial, const char* pin, char* a, char* b, const char* codeA, const char* codeB, const char* what) {
  std::lock_guard<std::mutex> g(g_lock);
  g_lastSerial = serial ? serial : "";
  if (Fails(what)) return Refuse(what);
  if (!pin || !*pin) return Refuse("empty PIN");
  std::strcpy(a, codeA);
  std::strcpy(b, codeB);
  return 1;
}

}  // namespace

extern "C" {

int OpenTokenService(std::int32_t* handle) {
  std::lock_guard<std::mutex> g(g_lock);
  ReadSettings();
  if (Fails("open")) return 0;
  ++g_opens;
  *handle = g_nextHandle++;
  return 1;
}

int EnumToken(std::int32_t, std::int32_t* count, std::int32_t* defaultIndex, unsigned char* records, std::int32_t*) {
  std::lock_guard<std::mutex> g(g_lock);
  if (Fails("enum")) return Refuse("enum");
  const auto n = static_cast<std::int32_t>(g_tokens.size());
  *defaultIndex = g_default;
  if (!records || *count < n) {
    *count = n;
    g_lastError = "buffer too small";
    return n == 0 ? 1 : 0;  // asked for the count: error 17 unless there is nothing to list
  }
  for (std::int32_t i = 0; i < n; ++i) {
    unsigned char* r = records + 124 * i;
    std::memset(r, 0, 124);
    std::strncpy(reinterpret_cast<char*>(r + 4), g_tokens[static_cast<std::size_t>(i)].c_str(), 119);
  }
  *count = n;
  return 1;
}

int GetCurrentCode(std::int32_t, const char* serial, const char* pin, std::int32_t*, char* a, char* b) {
  return Code(serial, pin, a, b, "11111111", "22222222", "current");
}

int GetNextCode(std::int32_t, const char* serial, const char* pin, std::int32_t*, char* a, char* b) {
  return Code(serial, pin, a, b, "33333333", "44444444", "next");
}

int CloseTokenService(std::int32_t) {
  std::lock_guard<std::mutex> g(g_lock);
  ++g_closes;
  return 1;
}

int GetTokenError(std::int32_t, unsigned char* record) {
  std::lock_guard<std::mutex> g(g_lock);
  if (Fails("errortext")) return 0;
  std::memset(record, 0, 92);
  std::uint32_t code = g_lastError == "buffer too small" ? 17 : 99;
  std::memcpy(record, &code, sizeof code);
  std::strncpy(reinterpret_cast<char*>(record + 28), g_lastError.c_str(), 63);
  return 1;
}

// For tests: the counters, the serial number of the last code request, and a reset.
void StandinCounts(int* opens, int* closes) {
  std::lock_guard<std::mutex> g(g_lock);
  *opens = g_opens;
  *closes = g_closes;
}
const char* StandinLastSerial() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_lastSerial.c_str();
}
void StandinReset() {
  std::lock_guard<std::mutex> g(g_lock);
  g_opens = g_closes = 0;
  g_lastSerial.clear();
  g_lastError.clear();
}
}
