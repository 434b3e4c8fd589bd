/*
 * Produces a one-time passcode by driving a token library loaded at run time. GetPasscode maps the
 * authentication state to an action; for the current or next code it opens the service, has
 * getCode ask the library, and closes the service when the scope ends. A TokenService carries the
 * module, the handle and the function pointers between the helpers, so openTokenService must
 * succeed before enumTokens, getTokenError or getCode is called. Failures surface as exceptions,
 * and the caller's passcode changes only on success.
 */
#include "RSASoftToken.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "m_registry.h"
#include "registry/registry.h"

namespace RSASoftToken {

namespace {

constexpr int kModNotFound = 126;  // the module is not there
constexpr int kBadFormat = 193;    // there, but not loadable
constexpr int kProcNotFound = 127;
constexpr std::uint32_t kBufferTooSmall = 17;
constexpr std::size_t kCodeBuffer = 17;

enum class Action { Current, Next, None };

struct StateRow {
  const char* state;
  Action action;
};
const StateRow kStates[] = {
    {"SECURID_AUTH_STATE_START", Action::Current},
    {"SECURID_AUTH_STATE_ACCESS_DENIED", Action::Current},
    {"SECURID_AUTH_STATE_POST_NEW_PIN_AUTH", Action::Current},
    {"SECURID_AUTH_STATE_UNKNOWN", Action::Current},
    {"SECURID_AUTH_STATE_CHALLENGE_NEXT_CODE", Action::Next},
    {"SECURID_AUTH_STATE_ACCESS_ACCEPTED", Action::None},
    {"SECURID_AUTH_STATE_CHALLENGE_NEW_PIN_SYS", Action::None},
    {"SECURID_AUTH_STATE_CHALLENGE_NEW_PIN_SELECTABLE", Action::None},
    {"SECURID_AUTH_STATE_CHALLENGE_NEW_PIN_USER", Action::None},
    {"SECURID_AUTH_STATE_CHALLENGE_NEW_PIN_ALPHA_SAME", Action::None},
    {"SECURID_AUTH_STATE_CHALLENGE_NEW_PIN_ALPHA", Action::None},
    {"SECURID_AUTH_STATE_CHALLENGE_NEW_PIN_DIGITS_SAME", Action::None},
    {"SECURID_AUTH_STATE_CHALLENGE_NEW_PIN_DIGITS", Action::None},
};

// The NUL-terminated text at 'offset', never read past the record.
std::string TextAt(const unsigned char* bytes, std::size_t size, std::size_t offset) {
  const char* p = reinterpret_cast<const char*>(bytes + offset);
  // The bound is what remains behind the offset: 92 - 28 = 64 bytes for an error text, 124 - 4 =
  // 120 for a serial number.
  return std::string(p, strnlen(p, size - offset));
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// dlopen with the load error as a Windows error number: 126 when there is no
// such file, 193 when the file cannot be loaded.
void* Load(const std::string& name, bool searched, int& error) {
  void* module = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module) return module;
  const char* why = ::dlerror();
  // A searched name has no single path to check, so only the dlerror text can tell. A name with a
  // folder is checked on disk, and a file that exists yet will not load gives 193.
  bool missing = searched ? (why && std::strstr(why, "No such file")) : !FileExists(name);
  error = missing ? kModNotFound : kBadFormat;
  return nullptr;
}

template <class Fn>
void GetProc(void* module, const char* name, Fn& out) {
  ::dlerror();
  void* p = ::dlsym(module, name);
  if (!p) throw std::runtime_error("GetProcAddress failed: " + std::to_string(kProcNotFound));
  out = reinterpret_cast<Fn>(p);
}

// Closes the service on every way out of an operation that opened it.
class OpenService {
 public:
  // If openTokenService throws, the destructor below does not run, so that function has to undo
  // its own partial work.
  explicit OpenService(TokenService& s) : m_service(s) { openTokenService(s); }
  ~OpenService() { closeTokenService(m_service); }
  OpenService(const OpenService&) = delete;
  OpenService& operator=(const OpenService&) = delete;

 private:
  TokenService& m_service;
};

}  // namespace

std::uint32_t TokenErrorRecord::code() const {
  std::uint32_t c;
  std::memcpy(&c, bytes, sizeof c);
  return c;
}
std::string TokenErrorRecord::text() const { return TextAt(bytes, sizeof bytes, 28); }
std::string TokenRecord::serial() const { return TextAt(bytes, sizeof bytes, 4); }

RSASoftTokenException::RSASoftTokenException(const std::string& text) : std::runtime_error(text) {}
RSASoftTokenException::RSASoftTokenException(const TokenErrorRecord& record)
    : std::runtime_error(record.text()), m_record(record) {}

void loadTokenLibrary(TokenService& service) {
  int error = 0;
  service.module = Load(kTokenLibrary, true, error);
  // Only a missing library leads to the folder; one that was found but would not load stops here
  // with 193. The second Load overwrites error, so the exception reports the last attempt.
  if (!service.module && error == kModNotFound) {
    CString folder = SGetRegistryAsString(HKEY_LOCAL_MACHINE, kRemoteAccessKey, kTokenFolderValue, kDefaultTokenFolder);
    std::string path(folder.GetString());
    if (!path.empty() && path.back() != '/') path += '/';
    service.module = Load(path + kTokenLibrary, false, error);
  }
  if (!service.module) throw std::runtime_error("LoadLibrary failed: " + std::to_string(error));
}

void openTokenService(TokenService& service) {
  service = TokenService{};
  loadTokenLibrary(service);
  try {
    GetProc(service.module, "OpenTokenService", service.openTokenService);
    GetProc(service.module, "EnumToken", service.enumToken);
    GetProc(service.module, "GetCurrentCode", service.getCurrentCode);
    GetProc(service.module, "GetNextCode", service.getNextCode);
    GetProc(service.module, "CloseTokenService", service.closeTokenService);
    GetProc(service.module, "GetTokenError", service.getTokenError);
  } catch (...) {
    ::dlclose(service.module);
    service = TokenService{};
    throw;
  }
  // A failed open leaves no service to ask, so the exception carries a fixed text and not a
  // GetTokenError record.
  if (service.openTokenService(&service.handle) <= 0) {
    ::dlclose(service.module);
    service = TokenService{};
    throw RSASoftTokenException("openTokenService(): failed to open token");
  }
}

// Does nothing without a module, so a second call is harmless. The library's own close runs before
// dlclose because its code lives in that module, and the reset drops pointers that would dangle.
void closeTokenService(TokenService& service) {
  if (!service.module) return;
  service.closeTokenService(service.handle);
  ::dlclose(service.module);
  service = TokenService{};
}

TokenErrorRecord getTokenError(TokenService& service) {
  TokenErrorRecord record{};
  if (service.getTokenError(service.handle, &record) == 0) {
    // Whatever was partly filled is dropped. The code becomes 0, which enumTokens cannot mistake
    // for the buffer-too-small answer.
    std::memset(&record, 0, sizeof record);
    const char kText[] = "getTokenError() failed";
    std::memcpy(record.bytes + 28, kText, sizeof kText);
  }
  record.bytes[sizeof record.bytes - 1] = 0;
  return record;
}

std::vector<TokenRecord> enumTokens(TokenService& service) {
  std::int32_t count = 0, defaultIndex = 0, unused = 0;
  // Asked without a buffer just to learn the count; a failure with code 17 is an expected answer
  // here and goes on to the second call.
  if (service.enumToken(service.handle, &count, &defaultIndex, nullptr, &unused) < 1) {
    TokenErrorRecord error = getTokenError(service);
    if (error.code() != kBufferTooSmall) throw RSASoftTokenException(error);
  }
  if (count <= 0) return {};
  std::vector<TokenRecord> tokens(static_cast<std::size_t>(count));
  std::int32_t asked = count;
  if (service.enumToken(service.handle, &count, &defaultIndex, tokens.data(), &unused) < 1)
    throw RSASoftTokenException(getTokenError(service));
  // The library may not write more records than it was given room for.
  tokens.resize(static_cast<std::size_t>(std::clamp(count, 0, asked)));
  // getCode takes the front token, so the default is moved there: with index 2, A B C becomes C B
  // A. Index 0 is already in place, and one out of range is ignored.
  if (defaultIndex > 0 && static_cast<std::size_t>(defaultIndex) < tokens.size())
    std::swap(tokens[0], tokens[static_cast<std::size_t>(defaultIndex)]);
  return tokens;
}

bool checkPin(const std::string& pin) {
  if (pin.size() < 4 || pin.size() > 8)
    throw std::runtime_error("PIN length should be between " + std::to_string(4) + " to " + std::to_string(8) +
                             " characters");
  bool allZero = true;
  for (char c : pin) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) throw std::runtime_error("PIN should contain only alphanumeric characters");
    // 0000 gives true and 00a0 gives false; getCode uses the answer to choose between the two
    // returned codes.
    if (c != '0') allZero = false;
  }
  return allZero;
}

std::string getCode(TokenService& service, bool current, const std::string& serial, const std::string& pin) {
  std::string token = serial;
  if (token.empty()) {
    std::vector<TokenRecord> tokens = enumTokens(service);
    if (tokens.empty()) throw RSASoftTokenException("No tokens found!");
    token = tokens.front().serial();
  }
  bool zeroPin = checkPin(pin);
  char a[kCodeBuffer] = {}, b[kCodeBuffer] = {};
  std::int32_t unused = 0;
  GetCodeFn fn = current ? service.getCurrentCode : service.getNextCode;
  int result = fn(service.handle, token.c_str(), pin.c_str(), &unused, a, b);
  // Ends both texts within their 17 bytes, so at most 16 characters of each are read.
  a[kCodeBuffer - 1] = b[kCodeBuffer - 1] = 0;
  std::string code = result < 1 ? std::string() : std::string(zeroPin ? b : a);
  ::explicit_bzero(a, sizeof a);
  ::explicit_bzero(b, sizeof b);
  // The error is fetched while the service is still open; OpenService closes it only as the
  // exception leaves GetPasscode.
  if (result < 1) throw RSASoftTokenException(getTokenError(service));
  return code;
}

void GetPasscode(const std::string& state, const std::string& pin, const std::string& serial, std::string& passcode) {
  const StateRow* row = nullptr;
  for (const StateRow& r : kStates)
    if (state == r.state) row = &r;
  if (!row)
    throw RSASoftTokenException("Unhandled \"session.securid.last.state\" at client= " +
                                (state.empty() ? std::string("empty") : state));
  // Leaves before the library is loaded, so these states need no token library at all.
  if (row->action == Action::None) return;
  TokenService service;
  // Declared after service, so it is destroyed first and closes the library while the struct still
  // exists.
  OpenService open(service);
  passcode = getCode(service, row->action == Action::Current, serial, pin);
}

}  // namespace RSASoftToken
