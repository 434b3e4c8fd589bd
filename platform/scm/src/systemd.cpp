// Services as systemd units, over the system bus.
#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "registry/registry.h"
#include "scm/scm.h"

namespace q9scm {

namespace {

constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kSystemdPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnit = "org.freedesktop.systemd1.Unit";
constexpr const char* kService = "org.freedesktop.systemd1.Service";
constexpr const char* kResolve = "org.freedesktop.resolve1";
constexpr const char* kResolvePath = "/org/freedesktop/resolve1";
constexpr const char* kResolveManager = "org.freedesktop.resolve1.Manager";
constexpr std::uint64_t kCallTimeoutUsec = 2 * 1000 * 1000;
constexpr const char* kSettings = "SOFTWARE\\Halbrook\\RemoteAccess";
constexpr const char* kUnitsKey = "SOFTWARE\\Halbrook\\RemoteAccess\\ServiceUnits";
// The DNS client's cache: a change of its parameters flushes it.
constexpr const char* kDnsClientService = "Dnscache";
// A pending state's wait hint when the unit sets no time-out.
constexpr DWORD kDefaultWaitHint = 90000;

// The buffer is zeroed and its last byte is held back, so the text stays terminated. Any failure
// gives an empty string, and callers then fall back to their default.
std::string MachineText(const char* key, const char* name) {
  char buf[4096] = {};
  DWORD size = sizeof buf - 1;
  if (RegGetValueA(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS) return {};
  return buf;
}

// A unit name from the registry wins, then the fixed unit for the DNS client, then the plain rule:
// "Spooler" becomes "Spooler.service".
std::string UnitOf(const std::string& service) {
  std::string unit = MachineText(kUnitsKey, service.c_str());
  if (!unit.empty()) return unit;
  return service == kDnsClientService ? "systemd-resolved.service" : service + ".service";
}

// The name of the bus error is matched first because it says more than the errno. Names not listed
// here fall through to the negated errno in r, and a non-negative r counts as EIO.
DWORD FromBusError(int r, const sd_bus_error* e) {
  if (e && e->name) {
    if (sd_bus_error_has_name(e, "org.freedesktop.systemd1.NoSuchUnit") ||
        sd_bus_error_has_name(e, "org.freedesktop.systemd1.LoadFailed"))
      return ERROR_SERVICE_DOES_NOT_EXIST;
    if (sd_bus_error_has_name(e, "org.freedesktop.DBus.Error.ServiceUnknown") ||
        sd_bus_error_has_name(e, "org.freedesktop.DBus.Error.NameHasNoOwner"))
      return ERROR_SERVICE_NOT_ACTIVE;
    if (sd_bus_error_has_name(e, "org.freedesktop.DBus.Error.AccessDenied") ||
        sd_bus_error_has_name(e, "org.freedesktop.systemd1.UnitMasked"))
      return ERROR_ACCESS_DENIED;
    if (sd_bus_error_has_name(e, "org.freedesktop.DBus.Error.NoReply") ||
        sd_bus_error_has_name(e, "org.freedesktop.DBus.Error.Timeout"))
      return ERROR_SERVICE_REQUEST_TIMEOUT;
  }
  return Win32FromErrno(r < 0 ? -r : EIO);
}

// The unit file's ExecStart: the path quoted, with what systemd would expand escaped.
std::string ExecLine(const std::string& path) {
  // For example /opt/a b/50% becomes "/opt/a b/50%%": the quotes keep the blank inside one
  // argument and the doubled sign stops systemd from reading a specifier.
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    if (c == '$') out += '$';
    out += c;
  }
  return out + "\"";
}

// One bus connection, opened on first use and shared by all methods. An sd-bus connection must not
// be used by two threads at once, so the public methods take lock_ and the private ones expect it
// to be held. The mutex is not recursive: a public method must not call another public one, which
// is why QueryLocked exists beside Query.
class Systemd : public Backend {
 public:
  ~Systemd() override {
    if (bus_) sd_bus_flush_close_unref(bus_);
  }

  DWORD Connect() override {
    std::lock_guard<std::mutex> lock(lock_);
    return Bus();
  }

  // Resolving the object path is the existence check; the path itself is not kept.
  DWORD Open(const std::string& name) override {
    std::lock_guard<std::mutex> lock(lock_);
    std::string path;
    return UnitPath(name, &path);
  }

  DWORD Create(const std::string& name, DWORD, DWORD, const std::string& binaryPath) override {
    if (binaryPath.empty() || binaryPath[0] != '/') return ERROR_INVALID_PARAMETER;
    // A control character such as a newline would end the ExecStart line early and turn the rest
    // of the path into unit file text of its own.
    for (char c : binaryPath)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return ERROR_INVALID_PARAMETER;
    std::string unit = UnitOf(name);
    // The check is made on the mapped unit name, so a name taken from the registry must also stay
    // inside the unit folder.
    if (unit.find('/') != std::string::npos || unit.find("..") != std::string::npos) return ERROR_INVALID_NAME;
    std::string folder = MachineText(kSettings, "ServiceUnitFolder");
    if (folder.empty()) folder = "/etc/systemd/system";
    std::lock_guard<std::mutex> lock(lock_);
    if (DWORD e = Bus()) return e;
    std::string file = folder + "/" + unit;
    // O_EXCL makes the check and the creation one step, so a unit file that is already there is
    // reported and not overwritten.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return errno == EEXIST ? ERROR_SERVICE_EXISTS : Win32FromErrno(errno);
    std::string text = "[Unit]\nDescription=" + name + "\n\n[Service]\nType=simple\nExecStart=" +
                       ExecLine(binaryPath) + "\n";
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    // errno is saved first, since close and unlink may change it. A unit that could not be written
    // whole is removed before systemd can load it.
    int e = errno;
    ::close(fd);
    if (!ok) {
      ::unlink(file.c_str());
      return Win32FromErrno(e);
    }
    // systemd has to read its unit files again before it takes the new unit into account.
    return Call(kSystemd, kSystemdPath, kManager, "Reload", nullptr, nullptr);
  }

  DWORD Start(const std::string& name) override {
    std::lock_guard<std::mutex> lock(lock_);
    SERVICE_STATUS_PROCESS s{};
    if (DWORD e = QueryLocked(name, &s)) return e;
    if (s.dwCurrentState == SERVICE_RUNNING || s.dwCurrentState == SERVICE_START_PENDING)
      return ERROR_SERVICE_ALREADY_RUNNING;
    // StartUnit answers once the job is queued, so success does not mean that the service runs
    // yet; callers find that out through Query. The mode "replace" lets this job take the place of
    // a conflicting one in the queue.
    return Call(kSystemd, kSystemdPath, kManager, "StartUnit", "ss", UnitOf(name).c_str(), "replace");
  }

  DWORD Control(const std::string& name, DWORD control, SERVICE_STATUS_PROCESS* status) override {
    std::lock_guard<std::mutex> lock(lock_);
    // The state is read before the control is judged, so the status is filled even when the
    // control is then refused. Interrogate needs nothing more than this.
    DWORD e = QueryLocked(name, status);
    if (e) return e;
    switch (control) {
      case SERVICE_CONTROL_INTERROGATE:
        return ERROR_SUCCESS;
      case SERVICE_CONTROL_STOP:
        if (status->dwCurrentState == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
        e = Call(kSystemd, kSystemdPath, kManager, "StopUnit", "ss", UnitOf(name).c_str(), "replace");
        break;
      case SERVICE_CONTROL_PARAMCHANGE:
        if (name != kDnsClientService) return ERROR_INVALID_SERVICE_CONTROL;
        if (status->dwCurrentState != SERVICE_RUNNING) return ERROR_SERVICE_NOT_ACTIVE;
        e = Call(kResolve, kResolvePath, kResolveManager, "FlushCaches", nullptr, nullptr);
        break;
      default:
        return ERROR_INVALID_SERVICE_CONTROL;
    }
    if (e) return e;
    // The stop is only queued at this point, so the second query may well show a stop that is
    // pending and not yet done.
    return QueryLocked(name, status);
  }

  DWORD Query(const std::string& name, SERVICE_STATUS_PROCESS* status) override {
    std::lock_guard<std::mutex> lock(lock_);
    return QueryLocked(name, status);
  }

 private:
  DWORD Bus() {
    if (bus_) return ERROR_SUCCESS;
    int r = sd_bus_open_system(&bus_);
    if (r < 0) {
      // The pointer is left null after a failure, so the next call tries to connect again.
      bus_ = nullptr;
      return Win32FromErrno(-r);
    }
    // The bus's default bound is 25 s; callers such as the DNS relay's worker
    // are stopped with a wait of 5 s.
    sd_bus_set_method_call_timeout(bus_, kCallTimeoutUsec);
    return ERROR_SUCCESS;
  }

  // A call with at most two text arguments; its answer is dropped.
  DWORD Call(const char* destination, const char* path, const char* interface, const char* member, const char* types,
             const char* a, const char* b = nullptr) {
    if (DWORD e = Bus()) return e;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // The type string decides how many of the text arguments are read: "ss" takes both, and
    // without types neither is passed on.
    int r = types ? sd_bus_call_method(bus_, destination, path, interface, member, &error, &reply, types, a, b)
                  : sd_bus_call_method(bus_, destination, path, interface, member, &error, &reply, nullptr);
    DWORD result = r < 0 ? FromBusError(r, &error) : ERROR_SUCCESS;
    // The error is translated before it is freed, because FromBusError reads the name it holds.
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return result;
  }

  DWORD UnitPath(const std::string& name, std::string* path) {
    if (DWORD e = Bus()) return e;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // LoadUnit also brings in a unit that is not in memory, so stopped services can be asked
    // about. It succeeds even for a unit without a file, and only the LoadState read further down
    // tells that case apart.
    int r = sd_bus_call_method(bus_, kSystemd, kSystemdPath, kManager, "LoadUnit", &error, &reply, "s",
                               UnitOf(name).c_str());
    DWORD result = ERROR_SUCCESS;
    // p points into the reply, so the path is copied out before the reply is released.
    const char* p = nullptr;
    if (r < 0) {
      result = FromBusError(r, &error);
    } else if (sd_bus_message_read(reply, "o", &p) < 0 || !p) {
      result = ERROR_INVALID_DATA;
    } else {
      *path = p;
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    if (result) return result;
    std::string load;
    if (DWORD e = Text(*path, kUnit, "LoadState", &load)) return e;
    if (load == "not-found") return ERROR_SERVICE_DOES_NOT_EXIST;
    if (load == "masked") return ERROR_SERVICE_DISABLED;
    return ERROR_SUCCESS;
  }

  // Uses bus_ without opening it, so UnitPath has to have succeeded first. On failure the value is
  // left alone; the text comes from sd-bus on the heap and is freed here.
  DWORD Text(const std::string& path, const char* interface, const char* property, std::string* value) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    char* text = nullptr;
    int r = sd_bus_get_property_string(bus_, kSystemd, path.c_str(), interface, property, &error, &text);
    DWORD result = r < 0 ? FromBusError(r, &error) : ERROR_SUCCESS;
    if (text) *value = text;
    std::free(text);
    sd_bus_error_free(&error);
    return result;
  }

  // T must have the width of the D-Bus type letter, since the value is written through the bare
  // pointer: 't' is 64 bits, 'u' and 'i' are 32. Callers preset the variable, as a failure is only
  // reported by the result.
  template <typename T>
  bool Number(const std::string& path, const char* property, char type, T* value) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_get_property_trivial(bus_, kSystemd, path.c_str(), kService, property, &error, type, value);
    sd_bus_error_free(&error);
    return r >= 0;
  }

  DWORD QueryLocked(const std::string& name, SERVICE_STATUS_PROCESS* status) {
    *status = {};
    std::string path;
    if (DWORD e = UnitPath(name, &path)) return e;
    std::string active;
    if (DWORD e = Text(path, kUnit, "ActiveState", &active)) return e;
    status->dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    std::uint64_t timeout = 0;
    if (active == "active" || active == "reloading") {
      status->dwCurrentState = SERVICE_RUNNING;
      status->dwControlsAccepted = 1;  // stop
    } else if (active == "activating") {
      status->dwCurrentState = SERVICE_START_PENDING;
      Number(path, "TimeoutStartUSec", 't', &timeout);
    } else if (active == "deactivating") {
      status->dwCurrentState = SERVICE_STOP_PENDING;
      Number(path, "TimeoutStopUSec", 't', &timeout);
    } else {
      // "inactive" and "failed" both end here, as does a state not named above; the exit code set
      // further down marks the failed one.
      status->dwCurrentState = SERVICE_STOPPED;
    }
    if (status->dwCurrentState == SERVICE_START_PENDING || status->dwCurrentState == SERVICE_STOP_PENDING) {
      // Microseconds to milliseconds: 90000000 becomes 90000. An infinite time-out is the largest
      // 64-bit number, which is still too big for a DWORD after the division and so gets the
      // default, as does 0 when the property could not be read.
      std::uint64_t ms = timeout / 1000;
      status->dwWaitHint = ms == 0 || ms > 0xFFFFFFFFu ? kDefaultWaitHint : static_cast<DWORD>(ms);
    }
    std::uint32_t pid = 0;
    if (Number(path, "MainPID", 'u', &pid)) status->dwProcessId = pid;
    std::int32_t exit = 0;
    // Only a failed unit reports an exit code. The general code then tells the caller to look at
    // the service-specific one, which holds the status of the main process.
    if (active == "failed" && Number(path, "ExecMainStatus", 'i', &exit)) {
      status->dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
      status->dwServiceSpecificExitCode = static_cast<DWORD>(exit);
    }
    return ERROR_SUCCESS;
  }

  std::mutex lock_;
  sd_bus* bus_ = nullptr;
};

}  // namespace

std::shared_ptr<Backend> SystemdBackend() { return std::make_shared<Systemd>(); }

}  // namespace q9scm
