// Shared pieces of the package installation and updater tests: private
// registry and folders, and the installer stand-in as a child process.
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

// A file that is missing or empty reads as an empty string. Binary mode keeps the bytes as stored,
// so callers can compare "\r\n" line ends exactly.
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
    // A ready file left by an earlier run on the same socket would otherwise end the wait at once.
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
      // execv wants a null-terminated array of mutable pointers; they point into argv, which stays
      // alive until the process image is replaced.
      std::vector<char*> v;
      for (auto& a : argv) v.push_back(a.data());
      v.push_back(nullptr);
      ::execv(v[0], v.data());
      ::_exit(127);
    }
    // The file is there from the start; its line comes once the socket listens.
    auto listening = [&] {
      std::string line = Slurp(ready);
      // The closing newline shows that the line is complete, so a half-written one does not count
      // as ready.
      return !line.empty() && line.back() == '\n';
    };
    for (int i = 0; i < 500 && !listening(); ++i) ::usleep(10000);
    ready_ = listening();
  }
  ~InstallerStandIn() { Stop(); }
  // A copy would hold the same pid, and both objects would try to stop and reap one child.
  InstallerStandIn(const InstallerStandIn&) = delete;
  InstallerStandIn& operator=(const InstallerStandIn&) = delete;
  bool ready() const { return ready_; }
  // Asks with SIGTERM, polls for up to 300 x 10 ms = 3 seconds, then kills. Resetting pid_ makes a
  // second call do nothing, so the destructor may follow an explicit Stop. The check on entry also
  // covers a failed fork, where kill(-1) would signal every process it may reach.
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
    // Runs as the first member is built, before the constructor body of PrivateEnvironment changes
    // the variables. Members are destroyed in reverse order, so the restoring comes last.
    Saved() {
      for (const char* name : kNames) {
        const char* v = std::getenv(name);
        // The flag keeps a variable that was unset apart from one that was set but empty.
        values.emplace_back(v ? v : "", v != nullptr);
      }
    }
    ~Saved() {
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i].second) setenv(kNames[i], values[i].first.c_str(), 1);
        else unsetenv(kNames[i]);
      }
    }
    static constexpr const char* kNames[] = {"Q9_REGISTRY_ROOT", "TMPDIR", "XDG_RUNTIME_DIR", "XDG_DATA_HOME"};
    std::vector<std::pair<std::string, bool>> values;
  } saved;
  TempDir tmp;
  std::string registry, temp, runtime, pipes, data, machineDpf;
  // Order matters: the folders are made first, then the variables are pointed at them, and the
  // registry is written last so that the values land in the private root.
  PrivateEnvironment() {
    registry = tmp.path() + "/registry";
    data = tmp.path() + "/data";
    machineDpf = tmp.path() + "/machine/Downloaded Program Files";
    temp = tmp.path() + "/tmp";
    runtime = tmp.path() + "/run";
    pipes = tmp.path() + "/pipes";
    // chmod sets the modes exactly, whatever the umask. Folders start private; the pipe folder and
    // the root above it are then opened to 0755 so that other accounts can pass through them.
    for (const auto& d : {registry, temp, runtime, pipes, data, machineDpf}) {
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
    // The machine's folder for downloaded controls.
    const char* settings = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    // The size of a REG_SZ value counts its terminating null, hence the + 1.
    RegSetKeyValueA(HKEY_LOCAL_MACHINE, settings, "ActiveXCache", REG_SZ, machineDpf.c_str(),
                    static_cast<DWORD>(machineDpf.size() + 1));
    RegSetKeyValueA(HKEY_LOCAL_MACHINE, (std::string(settings) + "\\ActiveX Cache").c_str(), "0", REG_SZ,
                    machineDpf.c_str(), static_cast<DWORD>(machineDpf.size() + 1));
  }
  std::string UserDpf() const { return data + "/Microsoft/Internet Explorer/Downloaded Program Files"; }
};

// A key and everything below it as text, one line per value, in name order:
// "sub\key: name = TYPE data" (DWORD in decimal, texts as written, the
// default value named "@"), and "sub\key:" for a key without values.
inline void DumpKeyInto(HKEY key, const std::string& prefix, std::vector<std::string>& lines) {
  std::vector<std::string> values;
  for (DWORD i = 0;; ++i) {
    char name[1024];
    // Both sizes are in-out: a call replaces the capacity with the length found, so they are set
    // again for each value.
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
      // The size is printed only when it is not the text plus one null: "ab" stored in 3 bytes
      // gives SZ "ab", stored in 2 bytes it gives SZ "ab" size 2.
      text = std::string(type == REG_SZ ? "SZ " : "EXPAND_SZ ") + "\"" + raw.substr(0, raw.find('\0')) + "\"" +
             (size == raw.substr(0, raw.find('\0')).size() + 1 ? "" : " size " + std::to_string(size));
    } else {
      text = "TYPE" + std::to_string(type) + " size " + std::to_string(size);
    }
    // The key the dump starts from has an empty prefix, so its own values begin with ": ".
    values.push_back(prefix + ": " + (*name ? name : "@") + " = " + text);
  }
  std::sort(values.begin(), values.end());
  if (values.empty()) lines.push_back(prefix + ":");
  lines.insert(lines.end(), values.begin(), values.end());
  // Values were sorted above; subkeys follow in the order of enumeration, each with its whole
  // subtree before the next.
  for (DWORD i = 0;; ++i) {
    char name[1024];
    DWORD nameChars = sizeof name;
    if (RegEnumKeyExA(key, i, name, &nameChars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    HKEY sub = nullptr;
    if (RegOpenKeyExA(key, name, 0, KEY_READ, &sub) != ERROR_SUCCESS) continue;
    // No backslash is put after an empty prefix, which gives "Contains" and below it
    // "Contains\Files".
    DumpKeyInto(sub, prefix.empty() ? name : prefix + "\\" + name, lines);
    RegCloseKey(sub);
  }
}

// "(missing)" tells an absent key from one that exists without values or subkeys, which gives ":".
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

}  // namespace q9test
