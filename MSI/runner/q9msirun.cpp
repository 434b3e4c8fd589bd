// q9msirun: runs one custom action of an installer library, the way the
// installer of the original system does, for a Debian package's maintainer
// scripts and for people.
//
//   q9msirun [--no-session] LIBRARY ACTION [NAME=VALUE]...
//   q9msirun --register LIBRARY | --unregister LIBRARY
//   q9msirun --set-value KEY NAME TEXT | --set-dword KEY NAME NUMBER | --set-binary KEY NAME HEX
//   q9msirun --remove-value KEY NAME | --remove-key KEY | --remove-empty-key KEY | --has-key KEY
//
// Opens a session with the properties, loads the library, calls its export
// ACTION with the session's handle, prints "result N" and then "property
// NAME=VALUE" for every property the action set (an empty value: removed).
// The library stays loaded until the program ends, when its objects (its
// logger, its updater) end as at an unload. --no-session calls the action with a handle that is no
// session (0). Exit code: 0 for the result 0, 1 for 1603, 3 for any other
// result, 2 when the library or its export cannot be loaded or the command is
// wrong.
//
// The other forms do what an installation package's own tables do beside its
// custom actions: a library's self-registration (DllRegisterServer or
// DllUnregisterServer; "result 0xHRESULT"), and a text, number or binary
// value (hexadecimal digits, two a byte) written to, or a value or key tree
// removed from, the machine's settings (--remove-empty-key: the key only
// while it holds no value and no key; KEY under
// HKEY_LOCAL_MACHINE; an empty NAME is the key's default value; "result N",
// a removal of what is not there is no failure; --has-key answers 0 when the
// key exists). Exit code 0 on success, 1 on failure, 2 as above.
#include <dlfcn.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "msi/session.h"
#include "registry/registry.h"

namespace {

using CustomAction = UINT (*)(MSIHANDLE);

int Usage() {
  std::fprintf(stderr,
               "usage: q9msirun [--no-session] LIBRARY ACTION [NAME=VALUE]...\n"
               "       q9msirun --register LIBRARY | --unregister LIBRARY\n"
               "       q9msirun --set-value KEY NAME TEXT | --set-dword KEY NAME NUMBER | --set-binary KEY NAME HEX\n"
               "       q9msirun --remove-value KEY NAME | --remove-key KEY | --remove-empty-key KEY | --has-key KEY\n");
  return 2;
}

using ServerEntry = HRESULT (*)();

// The library loaded (it stays so until the program ends) and its export;
// null, with the reason on standard error, when either is missing.
void* LoadExport(const char* library, const char* name, const char* what) {
  void* module = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    std::fprintf(stderr, "q9msirun: cannot load %s: %s\n", library, ::dlerror());
    return nullptr;
  }
  void* entry = ::dlsym(module, name);
  if (!entry) std::fprintf(stderr, "q9msirun: %s has no %s%s\n", library, what, name);
  return entry;
}

int SelfRegistration(const char* library, const char* entryName) {
  auto entry = reinterpret_cast<ServerEntry>(LoadExport(library, entryName, ""));
  if (!entry) return 2;
  const HRESULT hr = entry();
  std::printf("result 0x%08X\n", static_cast<unsigned>(hr));
  std::fflush(stdout);
  return SUCCEEDED(hr) ? 0 : 1;
}

int RegistryResult(LSTATUS rc) {
  std::printf("result %ld\n", static_cast<long>(rc));
  std::fflush(stdout);
  return rc == ERROR_SUCCESS ? 0 : 1;
}

// A number in decimal or with 0x in hexadecimal that fits 32 bits.
bool ParseDword(const char* text, DWORD* value) {
  if (!*text || *text == '-' || *text == '+' || std::isspace(static_cast<unsigned char>(*text))) return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(text, &end, 0);
  if (errno != 0 || *end || n > 0xFFFFFFFFull) return false;
  *value = static_cast<DWORD>(n);
  return true;
}

// Bytes from hexadecimal digits, two a byte.
bool ParseHex(const char* text, std::vector<unsigned char>* bytes) {
  const std::size_t length = std::strlen(text);
  if (length % 2 != 0) return false;
  for (std::size_t i = 0; i < length; i += 2) {
    if (!std::isxdigit(static_cast<unsigned char>(text[i])) || !std::isxdigit(static_cast<unsigned char>(text[i + 1])))
      return false;
    bytes->push_back(static_cast<unsigned char>(std::stoi(std::string(text + i, 2), nullptr, 16)));
  }
  return true;
}

// The machine-settings forms; -1 when the arguments are none of them.
int MachineSetting(int argc, char** argv) {
  const std::string form = argv[1];
  const char* key = argc > 2 ? argv[2] : nullptr;
  const char* name = argc > 3 && *argv[3] ? argv[3] : nullptr;
  if (form == "--set-value" && argc == 5) {
    const std::string text = argv[4];
    return RegistryResult(
        RegSetKeyValueA(HKEY_LOCAL_MACHINE, key, name, REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1)));
  }
  if (form == "--set-dword" && argc == 5) {
    DWORD value = 0;
    if (!ParseDword(argv[4], &value)) {
      std::fprintf(stderr, "q9msirun: not a 32-bit number: %s\n", argv[4]);
      return 2;
    }
    return RegistryResult(RegSetKeyValueA(HKEY_LOCAL_MACHINE, key, name, REG_DWORD, &value, sizeof value));
  }
  if (form == "--set-binary" && argc == 5) {
    std::vector<unsigned char> bytes;
    if (!ParseHex(argv[4], &bytes)) {
      std::fprintf(stderr, "q9msirun: not hexadecimal digits, two a byte: %s\n", argv[4]);
      return 2;
    }
    return RegistryResult(RegSetKeyValueA(HKEY_LOCAL_MACHINE, key, name, REG_BINARY, bytes.data(),
                                          static_cast<DWORD>(bytes.size())));
  }
  if (form == "--remove-value" && argc == 4) {
    HKEY k = nullptr;
    LSTATUS rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_SET_VALUE, &k);
    if (rc == ERROR_SUCCESS) {
      rc = RegDeleteValueA(k, name);
      RegCloseKey(k);
    }
    return RegistryResult(rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc);
  }
  if (form == "--remove-key" && argc == 3 && *key) {
    const LSTATUS rc = RegDeleteTreeA(HKEY_LOCAL_MACHINE, key);
    return RegistryResult(rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc);
  }
  if (form == "--remove-empty-key" && argc == 3 && *key) {
    HKEY k = nullptr;
    LSTATUS rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE, &k);
    if (rc == ERROR_FILE_NOT_FOUND) return RegistryResult(ERROR_SUCCESS);
    if (rc != ERROR_SUCCESS) return RegistryResult(rc);
    DWORD subKeys = 0, values = 0;
    rc = RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr, nullptr, nullptr,
                          nullptr);
    RegCloseKey(k);
    if (rc != ERROR_SUCCESS) return RegistryResult(rc);
    // A key that holds something stays: it is no failure, and the answer says so.
    if (subKeys != 0 || values != 0) return RegistryResult(ERROR_DIR_NOT_EMPTY);
    rc = RegDeleteKeyA(HKEY_LOCAL_MACHINE, key);
    return RegistryResult(rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc);
  }
  if (form == "--has-key" && argc == 3 && *key) {
    HKEY k = nullptr;
    const LSTATUS rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE, &k);
    if (rc == ERROR_SUCCESS) RegCloseKey(k);
    return RegistryResult(rc);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strncmp(argv[1], "--", 2) == 0 && std::strcmp(argv[1], "--no-session") != 0) {
    if (argc == 3 && std::strcmp(argv[1], "--register") == 0) return SelfRegistration(argv[2], "DllRegisterServer");
    if (argc == 3 && std::strcmp(argv[1], "--unregister") == 0) return SelfRegistration(argv[2], "DllUnregisterServer");
    const int rc = MachineSetting(argc, argv);
    return rc < 0 ? Usage() : rc;
  }
  int i = 1;
  bool noSession = false;
  if (i < argc && std::strcmp(argv[i], "--no-session") == 0) {
    noSession = true;
    ++i;
  }
  if (argc - i < 2) return Usage();
  const char* library = argv[i++];
  const char* action = argv[i++];
  q9msi::PropertyList properties;
  for (; i < argc; ++i) {
    const char* eq = std::strchr(argv[i], '=');
    if (!eq || eq == argv[i]) {
      std::fprintf(stderr, "q9msirun: not a property NAME=VALUE: %s\n", argv[i]);
      return Usage();
    }
    properties.emplace_back(std::string(argv[i], static_cast<std::size_t>(eq - argv[i])), std::string(eq + 1));
  }

  auto entry = reinterpret_cast<CustomAction>(LoadExport(library, action, "custom action "));
  if (!entry) return 2;
  UINT result = 0;
  q9msi::PropertyList changes;
  {
    q9msi::Session session(properties);
    result = entry(noSession ? 0 : session.handle());
    changes = session.Changes();
  }
  std::printf("result %u\n", result);
  for (const auto& [name, value] : changes) std::printf("property %s=%s\n", name.c_str(), value.c_str());
  std::fflush(stdout);
  return result == 0 ? 0 : result == ERROR_INSTALL_FAILURE ? 1 : 3;
}
