// The one fixture header of the component installer's tests: a throw-away
// PKI with signed packages, private settings and folders, the installer
// stand-in as a child process, registry dumps, and the test fixtures of the
// package installer, the remover and the updater's parts with the registry
// and file helpers they share.
#pragma once

#include <algorithm>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "capture_log.h"
#include "registry/registry.h"
#include "test_pki.h"

namespace q9test {

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the installer stand-in until the object goes.
class InstallerStandIn {
 public:
  InstallerStandIn(const std::string& socket, std::vector<std::string> args, const std::string& record = {}) {
    std::string ready = socket + ".ready";
    std::filesystem::remove(ready);
    if (!record.empty()) std::filesystem::create_directories(record);
    std::vector<std::string> argv{Q9_INSTALLER_STANDIN, "--socket", socket, "--ready", ready};
    if (!record.empty()) {
      argv.push_back("--record");
      argv.push_back(record);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> v;
      for (auto& a : argv) v.push_back(a.data());
      v.push_back(nullptr);
      ::execv(v[0], v.data());
      ::_exit(127);
    }
    // The file is there from the start; its line comes once the socket listens.
    auto listening = [&] {
      std::string line = Slurp(ready);
      return !line.empty() && line.back() == '\n';
    };
    for (int i = 0; i < 500 && !listening(); ++i) ::usleep(10000);
    ready_ = listening();
  }
  ~InstallerStandIn() { Stop(); }
  InstallerStandIn(const InstallerStandIn&) = delete;
  InstallerStandIn& operator=(const InstallerStandIn&) = delete;
  bool ready() const { return ready_; }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 300; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      ::usleep(10000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// A private registry (machine and user hives), temporary folder and runtime
// folder, and the machine's pipe folder inside them.
struct PrivateEnvironment {
  // The variables as they were, restored when the environment goes.
  struct Saved {
    Saved() {
      for (const char* name : kNames) {
        const char* v = std::getenv(name);
        values.emplace_back(v ? v : "", v != nullptr);
      }
    }
    ~Saved() {
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i].second) setenv(kNames[i], values[i].first.c_str(), 1);
        else unsetenv(kNames[i]);
      }
    }
    static constexpr const char* kNames[] = {"Q9_REGISTRY_ROOT", "TMPDIR", "XDG_RUNTIME_DIR", "XDG_DATA_HOME",
                                             "XDG_CONFIG_HOME"};
    std::vector<std::pair<std::string, bool>> values;
  } saved;
  TempDir tmp;
  std::string registry, temp, runtime, pipes, data, config, machineDpf;
  PrivateEnvironment() {
    registry = tmp.path() + "/registry";
    data = tmp.path() + "/data";
    // The user's profiles: a program the test starts writes none of the machine user's.
    config = tmp.path() + "/config";
    machineDpf = tmp.path() + "/machine/Downloaded Program Files";
    temp = tmp.path() + "/tmp";
    runtime = tmp.path() + "/run";
    pipes = tmp.path() + "/pipes";
    for (const auto& d : {registry, temp, runtime, pipes, data, config, machineDpf}) {
      std::filesystem::create_directories(d);
      ::chmod(d.c_str(), 0700);
    }
    ::chmod(pipes.c_str(), 0755);
    std::filesystem::create_directories(runtime + "/q9");
    ::chmod((runtime + "/q9").c_str(), 0700);
    ::chmod(tmp.path().c_str(), 0755);
    setenv("Q9_REGISTRY_ROOT", registry.c_str(), 1);
    setenv("TMPDIR", temp.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // The machine's folder for downloaded controls.
    const char* settings = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    RegSetKeyValueA(HKEY_LOCAL_MACHINE, settings, "ActiveXCache", REG_SZ, machineDpf.c_str(),
                    static_cast<DWORD>(machineDpf.size() + 1));
    RegSetKeyValueA(HKEY_LOCAL_MACHINE, (std::string(settings) + "\\ActiveX Cache").c_str(), "0", REG_SZ,
                    machineDpf.c_str(), static_cast<DWORD>(machineDpf.size() + 1));
  }
  std::string UserDpf() const { return data + "/Microsoft/Internet Explorer/Downloaded Program Files"; }
};

// Every file and folder below a folder, relative, sorted.
inline std::vector<std::string> Listing(const std::string& folder) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    out.push_back(fs::relative(it->path(), folder).string());
  std::sort(out.begin(), out.end());
  return out;
}

// A key and everything below it as text, one line per value, in name order:
// "sub\key: name = TYPE data" (DWORD in decimal, texts as written, the
// default value named "@"), and "sub\key:" for a key without values.
inline void DumpKeyInto(HKEY key, const std::string& prefix, std::vector<std::string>& lines) {
  std::vector<std::string> values;
  for (DWORD i = 0;; ++i) {
    char name[1024];
    DWORD nameChars = sizeof name, type = 0, size = 0;
    BYTE data[4096];
    size = sizeof data;
    if (RegEnumValueA(key, i, name, &nameChars, nullptr, &type, data, &size) != ERROR_SUCCESS) break;
    std::string text;
    if (type == REG_DWORD) {
      DWORD v = 0;
      std::memcpy(&v, data, 4);
      text = "DWORD " + std::to_string(v);
    } else if (type == REG_SZ || type == REG_EXPAND_SZ) {
      std::string raw(reinterpret_cast<const char*>(data), size);
      text = std::string(type == REG_SZ ? "SZ " : "EXPAND_SZ ") + "\"" + raw.substr(0, raw.find('\0')) + "\"" +
             (size == raw.substr(0, raw.find('\0')).size() + 1 ? "" : " size " + std::to_string(size));
    } else {
      text = "TYPE" + std::to_string(type) + " size " + std::to_string(size);
    }
    values.push_back(prefix + ": " + (*name ? name : "@") + " = " + text);
  }
  std::sort(values.begin(), values.end());
  if (values.empty()) lines.push_back(prefix + ":");
  lines.insert(lines.end(), values.begin(), values.end());
  for (DWORD i = 0;; ++i) {
    char name[1024];
    DWORD nameChars = sizeof name;
    if (RegEnumKeyExA(key, i, name, &nameChars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    HKEY sub = nullptr;
    if (RegOpenKeyExA(key, name, 0, KEY_READ, &sub) != ERROR_SUCCESS) continue;
    DumpKeyInto(sub, prefix.empty() ? name : prefix + "\\" + name, lines);
    RegCloseKey(sub);
  }
}

inline std::string DumpKey(HKEY root, const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return "(missing)\n";
  std::vector<std::string> lines;
  DumpKeyInto(key, "", lines);
  RegCloseKey(key);
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// A throw-away PKI and signed packages, made once per test program.
struct InstallerEnv {
  static InstallerEnv& Get() {
    static InstallerEnv env;
    return env;
  }
  TempDir tmp;
  std::string stores, pkg;
  Identity root, makerRoot, maker, makerNoKey, publisher, thirdParty, twin, expired, otherRoot, otherSigner;
  std::string unsignedCab, makerCab, makerNoKeyCab, publisherCab, thirdPartyCab, twinCab, expiredCab, untrustedCab,
      tamperedCab;

  std::string Sign(const Identity& id, const std::string& name) {
    std::string out = pkg + "/" + name;
    SignCabinet(unsignedCab, out, id, "-n 'Q9 Component'");
    return out;
  }

 private:
  InstallerEnv() {
    namespace fs = std::filesystem;
    stores = tmp.path() + "/stores";
    pkg = tmp.path() + "/pkg";
    setenv("Q9_CERTSTORE_ROOT", stores.c_str(), 1);
    WriteFile(tmp.path() + "/empty-bundle.pem", "");
    setenv("SSL_CERT_FILE", (tmp.path() + "/empty-bundle.pem").c_str(), 1);
    Pki pki(tmp.path() + "/pki");
    root = pki.MakeRoot("Q9 Test Root CA", {.notBeforeDays = -365, .notAfterDays = 3650});
    // The maker's certificates: names of the built-in signer table.
    makerRoot = pki.MakeRoot("Q9 Trust Services Code Signing CA");
    maker = pki.Issue(makerRoot, "Halbrook, Inc.", {.eku = {"codeSigning"}});
    makerNoKey = pki.Issue(makerRoot, "Halbrook, Inc.", {.eku = {"codeSigning"}});
    publisher = pki.Issue(root, "Halbrook", {.eku = {"codeSigning"}});
    thirdParty = pki.Issue(root, "Q9 Third Party", {.eku = {"codeSigning"}});
    twin = pki.Issue(root, "Q9 Third Party", {.eku = {"codeSigning"}});
    expired = pki.Issue(root, "Halbrook", {.notBeforeDays = -60, .notAfterDays = -1, .eku = {"codeSigning"}});
    otherRoot = pki.MakeRoot("Q9 Other Root CA");
    otherSigner = pki.Issue(otherRoot, "Halbrook", {.eku = {"codeSigning"}});
    fs::create_directories(stores + "/machine/Root");
    fs::copy_file(root.certFile, stores + "/machine/Root/root.pem");
    fs::copy_file(makerRoot.certFile, stores + "/machine/Root/maker-root.pem");
    fs::create_directories(stores + "/machine/Q9QuenmarRoot");
    fs::copy_file(thirdParty.certFile, stores + "/machine/Q9QuenmarRoot/third.pem");
    WriteFile(stores + "/machine/maker-signers.conf",
              "# test maker\n"
              "signer = Halbrook, Inc. | Q9 Trust Services Code Signing CA\n"
              "key = " + maker.serialHex + " " + maker.pubKeyHex + "\n");

    WriteFile(pkg + "/src/a.txt", "hello\n");
    WriteFile(pkg + "/src/sub/b.txt", std::string(3000, 'b'));
    unsignedCab = pkg + "/unsigned.cab";
    MakeCabinet(unsignedCab, pkg + "/src", {"a.txt", "sub/b.txt"});
    makerCab = Sign(maker, "maker.cab");
    makerNoKeyCab = Sign(makerNoKey, "makernokey.cab");
    publisherCab = Sign(publisher, "publisher.cab");
    thirdPartyCab = Sign(thirdParty, "third.cab");
    twinCab = Sign(twin, "twin.cab");
    expiredCab = Sign(expired, "expired.cab");
    untrustedCab = Sign(otherSigner, "untrusted.cab");
    tamperedCab = pkg + "/tampered.cab";
    std::string data = ReadFile(publisherCab);
    data[150] ^= 0x11;
    WriteFile(tamperedCab, data);
  }
};

}  // namespace q9test

// The test control's class, and the keys under which an installation records
// its units, the modules' users and the shared modules' counts.
inline constexpr const char* kTestControl = "{0B1C2D3E-4F50-4617-8293-A4B5C6D7E8F9}";
inline constexpr const char* kUnits = "SOFTWARE\\Microsoft\\Code Store Database\\Distribution Units\\";
inline constexpr const char* kModuleUsage = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\ModuleUsage\\";
inline constexpr const char* kSharedDlls = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\SharedDlls";

// The registry and file helpers of the installer tests.
class InstallerTest : public ::testing::Test {
 protected:
  // Creates the key when missing and writes a REG_SZ or REG_DWORD value.
  static void SetString(HKEY root, const std::string& key, const char* name, const std::string& text);
  static void SetDword(HKEY root, const std::string& key, const char* name, DWORD value);
  static void MakeKey(HKEY root, const std::string& key);
  static void Touch(const std::string& path, const std::string& content = "x");
};

// A private settings store, data folder and pair of download folders for each
// remover test, and writers of the records an installation leaves.
class RemoveTest : public InstallerTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  static bool KeyExists(HKEY root, const std::string& key);
  static bool ValueExists(HKEY root, const std::string& key, const char* name);
  static std::string ReadString(HKEY root, const std::string& key, const char* name);
  // -1 when missing.
  static long long ReadDword(HKEY root, const std::string& key, const char* name);
  static std::vector<std::string> ValueNames(HKEY root, const std::string& key);
  static void Copy(const std::string& from, const std::string& to);
  static bool Exists(const std::string& path);
  // The hive file's text: the whole registry of that root, for before/after comparisons.
  static std::string Hive(HKEY root);
  // Every file and folder below a folder, relative, sorted.
  static std::vector<std::string> Listing(const std::string& folder);

  // Records a unit as the package installer does: the unit key with its file
  // list and .inf, a module-usage record and a shared-DLL count per file.
  static void RecordUnit(HKEY root, const std::string& clsid, const std::vector<std::string>& files,
                         const std::string& inf);
  // The lines the test modules' entry points wrote.
  std::vector<std::string> ModuleCalls() const;
  // An .inf that registers the named files ("Name=YES" / "Name=NO" / "Name=" for no line).
  std::string WriteInf(const std::string& folder, const std::string& name, const std::vector<std::string>& lines);

  std::string dir_;
  std::string userDpf_;     // the user's Downloaded Program Files folder
  std::string machineDpf_;  // the machine's
  std::string moduleLog_;

 private:
  std::vector<std::pair<std::string, std::string>> savedEnv_;
};

// A private settings store and temporary folder for each test of the updater's parts.
class UpdaterPartTest : public InstallerTest {
 protected:
  void SetUp() override;
  void TearDown() override;


  std::string dir_;
  std::string tmp_;

 private:
  std::string oldTmp_;
  bool hadTmp_ = false;
};
