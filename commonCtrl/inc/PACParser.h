// Proxy auto-configuration scripts: CPACParser loads one script into a script
// engine (Duktape here) and calls its FindProxyForURL(url, host); CObjectFrame
// is the set of helper functions the script sees as globals (isPlainHostName,
// dnsResolve, shExpMatch, ...). Scripts may come from the network, so each run
// has a deadline and the engine a memory cap.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "win/types.h"

namespace q9duk {
class LimitedHeap;
}

// Dispatch results of the helper object.
constexpr HRESULT DISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006u);
// A script error that the engine has already reported to its site.
constexpr HRESULT SCRIPT_E_REPORTED = static_cast<HRESULT>(0x80020101u);
constexpr WORD DISPATCH_METHOD = 0x1;

// Variant types named in the "Invalid result type" warning.
constexpr int VT_EMPTY = 0;
constexpr int VT_NULL = 1;
constexpr int VT_I4 = 3;
constexpr int VT_R8 = 5;
constexpr int VT_BSTR = 8;
constexpr int VT_DISPATCH = 9;
constexpr int VT_BOOL = 11;
constexpr int VT_UI4 = 19;

// What the script engine hands a helper function and gets back from it.
struct PacValue {
  enum class Kind { Empty, Text, Number, Bool, Other };
  Kind kind = Kind::Empty;
  std::string text;     // Kind::Text
  double number = 0;    // Kind::Number (also the unsigned result of dnsDomainLevels)
  bool boolean = false; // Kind::Bool

  static PacValue Text(std::string t) {
    PacValue v;
    v.kind = Kind::Text;
    v.text = std::move(t);
    return v;
  }
  static PacValue Number(double n) {
    PacValue v;
    v.kind = Kind::Number;
    v.number = n;
    return v;
  }
  static PacValue Bool(bool b) {
    PacValue v;
    v.kind = Kind::Bool;
    v.boolean = b;
    return v;
  }
};

// What the helper functions take from the system: the clock and the resolver.
// Tests put their own in place so that no outside name is ever looked up and
// the time is fixed.
class IPacEnvironment {
 public:
  virtual ~IPacEnvironment() = default;
  // The current time broken down in universal (utc) or local time.
  virtual bool CurrentTime(bool utc, std::tm* out) = 0;
  // The IPv4 addresses of a name in resolver order (network byte order); the
  // empty name stands for this machine. False when the name does not resolve.
  virtual bool ResolveName(const std::string& name, std::vector<std::uint32_t>* addresses) = 0;
};

// The environment the helper functions use; null restores the system's.
// Answers the previous one (null for the system's).
IPacEnvironment* SetPacEnvironment(IPacEnvironment* environment);
IPacEnvironment& GetPacEnvironment();

class CObjectFrame {
 public:
  enum DispId : int {
    kAlert = 1,
    kDnsDomainIs,
    kLocalHostOrDomainIs,
    kIsResolvable,
    kIsInNet,
    kDnsResolve,
    kMyIpAddress,
    kDnsDomainLevels,
    kShExpMatch,
    kWeekdayRange,
    kTimeRange,
    kDateRange,
    kIsPlainHostName,
  };
  static constexpr int kFirstId = kAlert;
  static constexpr int kLastId = kIsPlainHostName;
  // The function name of a dispatch id (null outside the table).
  static const char* NameOf(int id);

  CObjectFrame() = default;
  CObjectFrame(const CObjectFrame&) = delete;
  CObjectFrame& operator=(const CObjectFrame&) = delete;

  ULONG AddRef() { return ++m_nRefs; }
  ULONG Release();

  // Each name looked up exactly (case counts); an unknown name gets -1 and the
  // call answers DISP_E_UNKNOWNNAME.
  HRESULT GetIDsOfNames(const char* const* names, unsigned count, int* ids);
  // Calls helper 'id' with the arguments in the script's order. A given result
  // is first set to false.
  HRESULT Invoke(int id, WORD flags, const std::vector<PacValue>& args, PacValue* result);

  // The helper functions, on texts.
  static bool isPlainHostName(const char* host);
  static bool dnsDomainIs(const char* host, const char* domain);
  static bool localHostOrDomainIs(const char* host, const char* hostdom);
  static bool isResolvable(const char* host);
  static bool isInNet(const char* host, const char* pattern, const char* mask);
  static bool dnsResolve(const char* host, std::string* address);
  static bool myIpAddress(std::string* address);
  static ULONG dnsDomainLevels(const char* host);
  static bool shExpMatch(const char* str, const char* shexp);
  // The date and time tests take the script's arguments as texts (numbers in
  // decimal); "GMT" as the last one selects universal time.
  static bool weekdayRange(const std::vector<std::string>& args);
  static bool timeRange(const std::vector<std::string>& args);
  static bool dateRange(const std::vector<std::string>& args);

 private:
  ~CObjectFrame() = default;
  ULONG m_nRefs = 0;
};

class CPACParser {
 public:
  // How long one run of script code (loading or one FindProxyForURL) may take.
  static constexpr std::chrono::milliseconds kScriptDeadline{5000};
  // The most memory the engine may hold for one script.
  static constexpr std::size_t kHeapLimit = 64u * 1024u * 1024u;

  CPACParser();
  CPACParser(const CPACParser&) = delete;
  CPACParser& operator=(const CPACParser&) = delete;

  // Takes one reference on the object (so the caller's final Release frees it)
  // and creates the engine.
  bool InitializeScriptFrame();
  bool LoadScript(const char* script);
  // On true *answer is a malloc'ed text the caller frees with free(); on false it is null.
  bool FindProxyForURL(const char* url, const char* host, char** answer);
  HRESULT QuitScript();
  bool RemoveObject(const char16_t* name);

  ULONG AddRef() { return ++m_nRefs; }
  // Frees the object when the count drops to 0.
  ULONG Release();

  // The engine's site: script errors arrive here and are logged.
  HRESULT OnScriptError(const char* description, long line, long position);

  // Exposed for tests: a shorter deadline.
  void SetDeadlineForTest(std::chrono::milliseconds d) { m_deadline = d; }

 private:
  ~CPACParser();
  void ReportPendingError();
  int PushGlobalFunctions();

  LONG m_nRefs = 0;
  std::unique_ptr<q9duk::LimitedHeap> m_pEngine;
  bool m_bParseReady = false;  // the engine can take script text
  CObjectFrame* m_pObjectFrame = nullptr;
  bool m_bLoaded = false;
  std::chrono::milliseconds m_deadline = kScriptDeadline;
};

// Releases a CPACParser (or CObjectFrame) when it goes out of scope.
template <typename T>
struct UReleaser {
  void operator()(T* p) const {
    if (p) p->Release();
  }
};
