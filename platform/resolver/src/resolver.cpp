/*
 * Presents the machine's DNS client settings as registry keys, so callers read and write values
 * such as SearchList or NameServer while the data lives in the resolver file, in systemd-resolved
 * or in the registry itself. ActiveBackend picks the store, the Open functions build a key object
 * over it, and MappedKey sends the mapped names to a shared Settings object and the rest to a
 * RegKey. Text crosses between UTF-16 value data and UTF-8 settings on the way. SettingsWatch
 * reports later changes to the files; start it before the first read, or a change in between goes
 * unseen.
 */
#include "resolver/resolver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "network/network.h"
#include "resolver/resolv_conf.h"
#include "settings.h"
#include "win/codepage.h"
#include "win/fileio.h"

namespace q9resolver {

namespace {

constexpr const char* kSettingsKey = "SOFTWARE\\Halbrook\\RemoteAccess";
constexpr DWORD ERROR_UNSUPPORTED_TYPE_ = 1630;

// A value that is missing, not a string or too long for the buffer reads as empty, the same as
// unset.
std::string MachineSetting(const char* name) {
  char buf[4096] = {};
  // One byte is held back, so the zeroed buffer ends in a terminator whatever is read.
  DWORD size = sizeof buf - 1;
  if (RegGetValueA(HKEY_LOCAL_MACHINE, kSettingsKey, name, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS)
    return {};
  return buf;
}

std::u16string Widen(const std::string& s) {
  // MultiByteToWideChar fails for a length of 0, so empty text is answered before it. The first
  // call below only measures; as the length is given explicitly, n counts no terminator.
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::u16string w(static_cast<std::size_t>(n), u'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Ignores case for A to Z only; other letters must match exactly. A null name equals nothing, not
// even another null.
bool SameName(const char16_t* a, const char16_t* b) {
  if (!a || !b) return false;
  for (; *a && *b; ++a, ++b) {
    char16_t x = *a >= u'A' && *a <= u'Z' ? static_cast<char16_t>(*a + 32) : *a;
    char16_t y = *b >= u'A' && *b <= u'Z' ? static_cast<char16_t>(*b + 32) : *b;
    if (x != y) return false;
  }
  // At least one name has ended here, so they are equal only if both have: "eth1" and "eth10"
  // differ.
  return *a == *b;
}

// The classic copy-out of a query: the size asked for when the buffer is short.
LSTATUS CopyOut(const std::vector<BYTE>& data, DWORD type, DWORD* typeOut, BYTE* out, DWORD* bytes) {
  if (out && !bytes) return ERROR_INVALID_PARAMETER;
  if (typeOut) *typeOut = type;
  if (!bytes) return ERROR_SUCCESS;
  DWORD need = static_cast<DWORD>(data.size());
  if (out && *bytes < need) {
    *bytes = need;
    return ERROR_MORE_DATA;
  }
  if (out && need) std::memcpy(out, data.data(), need);
  *bytes = need;
  return ERROR_SUCCESS;
}

// On entry the count includes room for the terminator, on success it leaves it out. "eth0" with a
// count of 4 fails and sets 5; with 5 it succeeds and sets 4.
LSTATUS CopyName(const std::u16string& name, char16_t* out, DWORD* chars) {
  if (!out || !chars) return ERROR_INVALID_PARAMETER;
  if (*chars <= name.size()) {
    *chars = static_cast<DWORD>(name.size() + 1);
    return ERROR_MORE_DATA;
  }
  std::memcpy(out, name.data(), name.size() * 2);
  out[name.size()] = 0;
  *chars = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// A REG_SZ value's bytes: the text in UTF-16 with its terminator.
std::vector<BYTE> TextValue(const std::string& text) {
  std::u16string w = Widen(text);
  // The terminator is counted in the size, so "a,b" takes (3 + 1) * 2 = 8 bytes.
  std::vector<BYTE> out((w.size() + 1) * 2, 0);
  if (!w.empty()) std::memcpy(out.data(), w.data(), w.size() * 2);
  return out;
}

std::vector<BYTE> MultiTextValue(const std::vector<std::string>& texts) {
  std::u16string all;
  for (const auto& t : texts) {
    all += Widen(t);
    all += u'\0';
  }
  all += u'\0';
  std::vector<BYTE> out(all.size() * 2);
  std::memcpy(out.data(), all.data(), out.size());
  return out;
}

// The text a value's data holds, up to its first terminator.
bool ValueText(DWORD type, const BYTE* data, DWORD bytes, std::string* text) {
  text->clear();
  if (type == REG_BINARY && bytes == 0) return true;  // an empty value
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  std::u16string w;
  // Data without a terminator is accepted, and an odd last byte is ignored: of 5 bytes, those at 0
  // to 3 are read. The copy avoids an unaligned read, since data is a plain byte pointer.
  for (DWORD i = 0; i + 1 < bytes; i += 2) {
    char16_t c;
    std::memcpy(&c, data + i, 2);
    if (!c) break;
    w += c;
  }
  *text = WideToUtf8(w.c_str());
  return true;
}

std::string Join(const std::vector<std::string>& words, const char* separator) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : separator) + w;
  return out;
}

// --- the registry layer's key ----------------------------------------------------

class RegKey : public Key {
 public:
  // The handle may be null, which stands for a key that could not be opened: it reads as empty,
  // and path_ and access_ are kept to create it on the first write. The object owns the handle.
  RegKey(std::u16string path, REGSAM access, HKEY handle) : path_(std::move(path)), access_(access), handle_(handle) {}
  ~RegKey() override {
    if (handle_) RegCloseKey(handle_);
  }

  LSTATUS QueryValue(const char16_t* name, DWORD* type, BYTE* data, DWORD* bytes) override {
    if (!handle_) return ERROR_FILE_NOT_FOUND;
    return RegQueryValueExW(handle_, name, nullptr, type, data, bytes);
  }
  // A missing key is created here, not when it is opened, so mere reading leaves no trace in the
  // registry. KEY_SET_VALUE is added because the access asked for may have been read-only.
  LSTATUS SetValue(const char16_t* name, DWORD type, const BYTE* data, DWORD bytes) override {
    if (!handle_) {
      LSTATUS r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path_.c_str(), 0, nullptr, 0, access_ | KEY_SET_VALUE, nullptr,
                                  &handle_, nullptr);
      if (r != ERROR_SUCCESS) return r;
    }
    return RegSetValueExW(handle_, name, 0, type, data, bytes);
  }
  LSTATUS DeleteValue(const char16_t* name) override {
    if (!handle_) return ERROR_FILE_NOT_FOUND;
    return RegDeleteValueW(handle_, name);
  }
  LSTATUS EnumValue(DWORD index, char16_t* name, DWORD* nameChars, DWORD* type, BYTE* data, DWORD* bytes) override {
    if (!handle_) return ERROR_NO_MORE_ITEMS;
    return RegEnumValueW(handle_, index, name, nameChars, nullptr, type, data, bytes);
  }
  LSTATUS EnumKey(DWORD index, char16_t* name, DWORD* nameChars) override {
    if (!handle_) return ERROR_NO_MORE_ITEMS;
    return RegEnumKeyExW(handle_, index, name, nameChars, nullptr, nullptr, nullptr, nullptr);
  }
  LSTATUS OpenSubKey(const char16_t* name, REGSAM access, std::unique_ptr<Key>* key) override {
    std::u16string path = path_ + u"\\" + name;
    HKEY h = nullptr;
    // Below a null handle there is nothing to open. InterfacesKey therefore opens links by full
    // path instead of going through this method.
    LSTATUS r = handle_ ? RegOpenKeyExW(handle_, name, 0, access, &h) : ERROR_FILE_NOT_FOUND;
    if (r != ERROR_SUCCESS) return r;
    *key = std::make_unique<RegKey>(std::move(path), access, h);
    return ERROR_SUCCESS;
  }

  // The names of its values, in order.
  std::vector<std::u16string> ValueNames() {
    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
      // Value names have at most 16383 characters and key names, below, at most 255, so both
      // buffers have room for the terminator.
      char16_t name[16384];
      DWORD chars = 16384;
      // Any error ends the list, not only the end of the items, so a failure halfway gives a
      // shorter list.
      if (EnumValue(i, name, &chars, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      names.emplace_back(name, chars);
    }
    return names;
  }
  std::vector<std::u16string> SubKeyNames() {
    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
      char16_t name[256];
      DWORD chars = 256;
      if (EnumKey(i, name, &chars) != ERROR_SUCCESS) break;
      names.emplace_back(name, chars);
    }
    return names;
  }
  const std::u16string& path() const { return path_; }

 private:
  std::u16string path_;
  REGSAM access_;
  HKEY handle_;
};

// Opens a key that need not exist. Every failure becomes a null handle, so the caller gets a key
// object in any case; OpenStrict is the counterpart that passes the error on.
std::unique_ptr<RegKey> LazyKey(const std::u16string& path, REGSAM access) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, &h) != ERROR_SUCCESS) h = nullptr;
  return std::make_unique<RegKey>(path, access, h);
}

// --- the resolver file ------------------------------------------------------------

LSTATUS ReadFileText(const std::string& path, std::string* text) {
  text->clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that does not exist counts as empty text, so reads find nothing set and a first write
  // creates the file.
  if (fd < 0) return errno == ENOENT ? ERROR_SUCCESS : static_cast<LSTATUS>(Win32FromErrno(errno));
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text->append(buf, static_cast<std::size_t>(n));
  // errno is taken before close, which may overwrite it.
  int e = n < 0 ? errno : 0;
  ::close(fd);
  return e ? static_cast<LSTATUS>(Win32FromErrno(e)) : ERROR_SUCCESS;
}

// The file truncated and written again where it is.
LSTATUS WriteInPlace(const std::string& target, const std::string& text, bool exists) {
  // O_TRUNC empties the file before the new text is written, so a reader can meet it empty or half
  // written. That is why WriteFileText tries a rename first.
  int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | (exists ? 0 : O_CREAT), 0644);
  if (fd < 0) return static_cast<LSTATUS>(Win32FromErrno(errno));
  bool ok = win::WriteAll(fd, text) && ::fsync(fd) == 0;
  int e = errno;
  ::close(fd);
  return ok ? ERROR_SUCCESS : static_cast<LSTATUS>(Win32FromErrno(e));
}

// Whether a mount point of this process's mount namespace is at the path.
bool IsMountPoint(const std::string& path) {
  // The fifth field of each mountinfo line is the mount point. It is compared as plain text, so
  // the path has to be absolute and free of links, as realpath returns it.
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    // Blanks and backslashes in the mount point are written as octal escapes.
    std::string decoded;
    for (std::size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && i + 3 < point.size() && std::isdigit(static_cast<unsigned char>(point[i + 1]))) {
        // The three digits are octal: "\040" gives 4 * 8 = 32, a blank. Skipping 3 here and 1 in
        // the loop header passes the whole escape.
        decoded += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        decoded += point[i];
      }
    }
    if (decoded == path) return true;
  }
  return false;
}

// The file rewritten whole: a new file beside the link's target renamed over
// it, so readers see the old or the new text; a target that is a mount point
// (a file bound over it, as containers have it) cannot be replaced and is
// rewritten in place.
LSTATUS WriteFileText(const std::string& path, const std::string& text) {
  char resolved[PATH_MAX];
  // Following the link first means the file it points to is replaced and the link stays. If
  // realpath fails, as for a file not yet there, the path is used as given.
  std::string target = ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
  struct stat st {};
  bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && IsMountPoint(target)) return WriteInPlace(target, text, true);
  // The temporary file must lie in the target's own folder, since rename works only within one
  // file system. A target without a slash gives an empty dir, hence "./".
  std::string dir = target.substr(0, target.find_last_of('/') + 1);
  std::string temp = (dir.empty() ? std::string("./") : dir) + ".resolv.q9XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd >= 0) {
    // mkstemp creates the file with mode 0600, which other users' programs could not read after
    // the rename, so the old file's mode, or 0644 for a new one, is set first.
    bool ok = win::WriteAll(fd, text) && ::fchmod(fd, exists ? (st.st_mode & 07777) : 0644) == 0;
    if (ok && exists && ::fchown(fd, st.st_uid, st.st_gid) != 0) ok = false;
    // Synced before the rename, so that the name does not come to point at text that has not
    // reached the disk.
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    if (ok && ::rename(temp.c_str(), target.c_str()) == 0) return ERROR_SUCCESS;
    int e = errno;
    ::unlink(temp.c_str());
    // If preparing the new file failed, the result is EIO and the target is untouched. If only the
    // rename failed with one of these three errors, the target cannot be replaced but may still be
    // writable, so control goes on to the write in place.
    if (!ok || (e != EBUSY && e != EXDEV && e != EPERM)) return static_cast<LSTATUS>(Win32FromErrno(ok ? e : EIO));
  } else if (errno != EROFS && errno != EACCES && errno != EPERM) {
    // The three errors tested above say that the folder takes no new file, which does not rule out
    // writing the file itself; any other error ends the attempt here.
    return static_cast<LSTATUS>(Win32FromErrno(errno));
  }
  return WriteInPlace(target, text, exists);
}

// A key whose values of some names stand for settings; every other value is the registry layer's.
class MappedKey : public Key {
 public:
  // Takes over the registry key, which may have a null handle. Subclasses supply the names and the
  // Read and Write behind them.
  explicit MappedKey(std::unique_ptr<RegKey> reg) : reg_(std::move(reg)) {}

  LSTATUS QueryValue(const char16_t* name, DWORD* type, BYTE* data, DWORD* bytes) override {
    if (!Mapped(name)) return reg_->QueryValue(name, type, data, bytes);
    std::vector<BYTE> value;
    DWORD valueType = REG_SZ;
    // The value is built whole on each query and then copied, so a call that only asks for the
    // size costs a full read of the setting.
    LSTATUS r = Read(name, &valueType, &value);
    if (r != ERROR_SUCCESS) return r;
    return CopyOut(value, valueType, type, data, bytes);
  }
  LSTATUS SetValue(const char16_t* name, DWORD type, const BYTE* data, DWORD bytes) override {
    if (!Mapped(name)) return reg_->SetValue(name, type, data, bytes);
    std::string text;
    // Settings are text, so any type other than a string is refused, apart from empty REG_BINARY
    // data, which counts as empty text.
    if (!ValueText(type, data, bytes, &text)) return ERROR_UNSUPPORTED_TYPE_;
    return Write(name, &text);
  }
  LSTATUS DeleteValue(const char16_t* name) override {
    if (!Mapped(name)) return reg_->DeleteValue(name);
    DWORD type;
    std::vector<BYTE> value;
    // Read serves only to learn whether the setting exists, so deleting an unset value gives
    // ERROR_FILE_NOT_FOUND as a registry key would. The data is dropped.
    LSTATUS r = Read(name, &type, &value);
    if (r != ERROR_SUCCESS) return r;
    return Write(name, nullptr);
  }
  // The list is rebuilt for every index: first the mapped values that are set, then the registry's
  // own. A setting that appears or goes between two calls shifts the later indexes.
  LSTATUS EnumValue(DWORD index, char16_t* name, DWORD* nameChars, DWORD* type, BYTE* data, DWORD* bytes) override {
    std::vector<std::u16string> names;
    for (const char16_t* m : MappedNames()) {
      DWORD t;
      std::vector<BYTE> v;
      if (Mapped(m) && Read(m, &t, &v) == ERROR_SUCCESS) names.emplace_back(m);
    }
    // A registry value under a mapped name is hidden, or it would be listed twice. With SearchList
    // set, Domain unset and the registry holding "searchlist" and "Hostname", the list is
    // SearchList, Hostname.
    for (auto& n : reg_->ValueNames())
      if (!Mapped(n.c_str())) names.push_back(std::move(n));
    if (index >= names.size()) return ERROR_NO_MORE_ITEMS;
    LSTATUS r = CopyName(names[index], name, nameChars);
    if (r != ERROR_SUCCESS) return r;
    // A caller that wants only names is spared the query below, which would read the setting
    // again.
    if (!type && !data && !bytes) return ERROR_SUCCESS;
    return QueryValue(names[index].c_str(), type, data, bytes);
  }
  LSTATUS EnumKey(DWORD index, char16_t* name, DWORD* nameChars) override { return reg_->EnumKey(index, name, nameChars); }
  LSTATUS OpenSubKey(const char16_t* name, REGSAM access, std::unique_ptr<Key>* key) override {
    return reg_->OpenSubKey(name, access, key);
  }

 protected:
  virtual std::vector<const char16_t*> MappedNames() = 0;
  // Subclasses narrow this by backend: a name can be in MappedNames and still be left to the
  // registry, which is why EnumValue asks both.
  virtual bool Mapped(const char16_t* name) {
    for (const char16_t* m : MappedNames())
      if (SameName(name, m)) return true;
    return false;
  }
  // The value's type and bytes, or ERROR_FILE_NOT_FOUND when the setting is unset.
  virtual LSTATUS Read(const char16_t* name, DWORD* type, std::vector<BYTE>* value) = 0;
  // Sets the setting to the text (null: unsets it).
  virtual LSTATUS Write(const char16_t* name, const std::string* text) = 0;

  std::unique_ptr<RegKey> reg_;
};

// The resolver file's lines.
class File : public Settings {
 public:
  // The file's name servers belong to no link, so they are shown on serverLink, the link of the
  // default route; 0 means there is none.
  File(std::string path, std::uint32_t serverLink) : path_(std::move(path)), serverLink_(serverLink) {}

  LSTATUS Search(std::vector<std::string>* domains) override {
    ResolverConf conf;
    if (LSTATUS r = Read(&conf)) return r;
    if (!conf.hasSearch) return ERROR_FILE_NOT_FOUND;
    *domains = conf.search;
    return ERROR_SUCCESS;
  }
  LSTATUS SetSearch(const std::vector<std::string>& domains) override {
    return Change([&](const std::string& text) { return WithSearch(text, domains); });
  }
  bool HasDomain() const override { return true; }
  LSTATUS Domain(std::string* domain) override {
    ResolverConf conf;
    if (LSTATUS r = Read(&conf)) return r;
    if (!conf.hasDomain) return ERROR_FILE_NOT_FOUND;
    *domain = conf.domain;
    return ERROR_SUCCESS;
  }
  LSTATUS SetDomain(const std::string& domain) override {
    return Change([&](const std::string& text) { return WithDomain(text, domain); });
  }
  // The test for 0 matters when there is no default route: serverLink_ is 0 then and would match a
  // link of 0.
  bool OwnsServers(std::uint32_t link) const override { return link != 0 && link == serverLink_; }
  LSTATUS NameServers(std::uint32_t, std::vector<std::string>* servers) override {
    ResolverConf conf;
    if (LSTATUS r = Read(&conf)) return r;
    if (conf.nameServers.empty()) return ERROR_FILE_NOT_FOUND;
    *servers = conf.nameServers;
    return ERROR_SUCCESS;
  }
  LSTATUS SetNameServers(std::uint32_t, const std::vector<std::string>& servers) override {
    return Change([&](const std::string& text) { return WithNameServers(text, servers); });
  }

 private:
  LSTATUS Read(ResolverConf* conf) {
    std::string text;
    if (LSTATUS r = ReadFileText(path_, &text)) return r;
    *conf = ReadResolverConf(text);
    return ERROR_SUCCESS;
  }
  // The edit gets the current text and returns the whole new one. Unchanged text is not written,
  // so setting a value to what it already is raises no file event. Nothing locks the file between
  // the read and the write.
  LSTATUS Change(const std::function<std::string(const std::string&)>& edit) {
    std::string content;
    if (LSTATUS r = ReadFileText(path_, &content)) return r;
    std::string changed = edit(content);
    return changed == content ? ERROR_SUCCESS : WriteFileText(path_, changed);
  }

  std::string path_;
  std::uint32_t serverLink_;
};

// Maps the search list and the domain to the settings. Both are REG_SZ; the list is joined with
// commas on reading and split at commas, semicolons and blanks on writing.
class ParametersKey : public MappedKey {
 public:
  ParametersKey(std::unique_ptr<RegKey> reg, std::shared_ptr<Settings> settings)
      : MappedKey(std::move(reg)), settings_(std::move(settings)) {}

 protected:
  std::vector<const char16_t*> MappedNames() override { return {u"SearchList", u"Domain"}; }
  // Where the backend has no domain of its own, Domain stays an ordinary registry value.
  bool Mapped(const char16_t* name) override {
    return SameName(name, u"SearchList") || (settings_->HasDomain() && SameName(name, u"Domain"));
  }

  LSTATUS Read(const char16_t* name, DWORD* type, std::vector<BYTE>* value) override {
    *type = REG_SZ;
    if (SameName(name, u"SearchList")) {
      std::vector<std::string> domains;
      if (LSTATUS r = settings_->Search(&domains)) return r;
      *value = TextValue(Join(domains, ","));
      return ERROR_SUCCESS;
    }
    std::string domain;
    if (LSTATUS r = settings_->Domain(&domain)) return r;
    *value = TextValue(domain);
    return ERROR_SUCCESS;
  }

  LSTATUS Write(const char16_t* name, const std::string* text) override {
    std::vector<std::string> tokens;
    // A null text, from DeleteValue, skips the split and leaves no tokens, which unsets the
    // setting. Text made up of separators alone ends the same way.
    if (text && !SplitTokens(*text, &tokens)) return ERROR_INVALID_DATA;
    if (SameName(name, u"SearchList")) return settings_->SetSearch(tokens);
    if (tokens.size() > 1) return ERROR_INVALID_DATA;  // one domain
    return settings_->SetDomain(tokens.empty() ? std::string() : tokens[0]);
  }

 private:
  std::shared_ptr<Settings> settings_;
};

// An address of a family other than these two gives an empty string.
std::string AddressText(const sockaddr_storage& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, buf, sizeof buf);
  if (a.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, buf, sizeof buf);
  return buf;
}

// One link's key. IPAddress comes from the addresses handed over at creation and stays fixed for
// the life of the object, while NameServer is read from the settings on each query.
class InterfaceKey : public MappedKey {
 public:
  InterfaceKey(std::unique_ptr<RegKey> reg, std::shared_ptr<Settings> settings, std::uint32_t link,
               std::vector<std::string> addresses)
      : MappedKey(std::move(reg)), settings_(std::move(settings)), link_(link), addresses_(std::move(addresses)) {}

 protected:
  std::vector<const char16_t*> MappedNames() override { return {u"NameServer", u"IPAddress"}; }
  // IPAddress is mapped on every link, so the registry's copy of it is not seen. NameServer is
  // mapped only where the backend keeps this link's servers; elsewhere it is a registry value.
  bool Mapped(const char16_t* name) override {
    return SameName(name, u"IPAddress") || (settings_->OwnsServers(link_) && SameName(name, u"NameServer"));
  }

  LSTATUS Read(const char16_t* name, DWORD* type, std::vector<BYTE>* value) override {
    if (SameName(name, u"IPAddress")) {
      // A link without addresses reads as having no such value, not as an empty list.
      if (addresses_.empty()) return ERROR_FILE_NOT_FOUND;
      *type = REG_MULTI_SZ;
      *value = MultiTextValue(addresses_);
      return ERROR_SUCCESS;
    }
    std::vector<std::string> servers;
    if (LSTATUS r = settings_->NameServers(link_, &servers)) return r;
    *type = REG_SZ;
    *value = TextValue(Join(servers, ","));
    return ERROR_SUCCESS;
  }

  LSTATUS Write(const char16_t* name, const std::string* text) override {
    if (SameName(name, u"IPAddress")) return ERROR_ACCESS_DENIED;  // the link's own
    std::vector<std::string> tokens;
    if (text && !SplitTokens(*text, &tokens)) return ERROR_INVALID_DATA;
    return settings_->SetNameServers(link_, tokens);
  }

 private:
  std::shared_ptr<Settings> settings_;
  std::uint32_t link_;
  std::vector<std::string> addresses_;
};

// One subkey per link, in index order, then the registry's other subkeys
// (those of links that are gone, with the backups they may hold).
class InterfacesKey : public Key {
 public:
  // The adapters are a snapshot from the time of opening, so a link that appears later is missing
  // until the key is opened again. The settings object is shared with the subkeys and outlives
  // this key if one of them does.
  InterfacesKey(std::unique_ptr<RegKey> reg, std::vector<q9net::Adapter> adapters, std::shared_ptr<Settings> settings)
      : reg_(std::move(reg)), adapters_(std::move(adapters)), settings_(std::move(settings)) {}

  LSTATUS QueryValue(const char16_t* name, DWORD* type, BYTE* data, DWORD* bytes) override {
    return reg_->QueryValue(name, type, data, bytes);
  }
  LSTATUS SetValue(const char16_t* name, DWORD type, const BYTE* data, DWORD bytes) override {
    return reg_->SetValue(name, type, data, bytes);
  }
  LSTATUS DeleteValue(const char16_t* name) override { return reg_->DeleteValue(name); }
  LSTATUS EnumValue(DWORD index, char16_t* name, DWORD* nameChars, DWORD* type, BYTE* data, DWORD* bytes) override {
    return reg_->EnumValue(index, name, nameChars, type, data, bytes);
  }
  LSTATUS EnumKey(DWORD index, char16_t* name, DWORD* nameChars) override {
    std::vector<std::u16string> names;
    for (const auto& a : adapters_) names.push_back(Widen(a.link.name));
    for (auto& n : reg_->SubKeyNames()) {
      // The comparison ignores case, so a registry subkey of a present link is not listed a second
      // time.
      bool known = std::any_of(names.begin(), names.end(),
                               [&](const std::u16string& x) { return SameName(x.c_str(), n.c_str()); });
      if (!known) names.push_back(std::move(n));
    }
    if (index >= names.size()) return ERROR_NO_MORE_ITEMS;
    return CopyName(names[index], name, nameChars);
  }
  LSTATUS OpenSubKey(const char16_t* name, REGSAM access, std::unique_ptr<Key>* key) override {
    if (!name || !*name) return ERROR_INVALID_PARAMETER;
    const q9net::Adapter* link = nullptr;
    for (const auto& a : adapters_)
      if (SameName(Widen(a.link.name).c_str(), name)) link = &a;
    std::u16string path = reg_->path() + u"\\" + name;
    if (!link) {
      // Only what the registry holds of a link that is not there.
      HKEY h = nullptr;
      // Opened strictly, unlike the key of a present link: a name that neither the system nor the
      // registry knows gives the registry's error.
      LSTATUS r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, &h);
      if (r != ERROR_SUCCESS) return r;
      *key = std::make_unique<RegKey>(path, access, h);
      return ERROR_SUCCESS;
    }
    // The link's first address, IPv4 before IPv6: the value is read into a small buffer.
    std::vector<std::string> addresses;
    // The families run in the outer loop, so an IPv4 address wins even when an IPv6 one is listed
    // first. The test for empty stops after one address.
    for (int family : {AF_INET, AF_INET6})
      for (const auto& u : link->addresses)
        if (addresses.empty() && u.address.ss_family == family) addresses.push_back(AddressText(u.address));
    *key = std::make_unique<InterfaceKey>(LazyKey(path, access), settings_, link->link.index, std::move(addresses));
    return ERROR_SUCCESS;
  }

 private:
  std::unique_ptr<RegKey> reg_;
  std::vector<q9net::Adapter> adapters_;
  std::shared_ptr<Settings> settings_;
};

// The settings of the active backend, with the links they are seen on.
std::shared_ptr<Settings> ActiveSettings(std::vector<q9net::Adapter>* adapters) {
  auto source = q9net::SystemSource();
  std::uint32_t defaultRoute = 0;
  // Having no default route is no failure of the open: 0 stands for no link, and the settings
  // objects treat it so.
  if (source->GetDefaultRouteLink(&defaultRoute) != ERROR_SUCCESS) defaultRoute = 0;
  if (adapters) source->GetAdapters(adapters);
  if (ActiveBackend() == Backend::kResolved) return ResolvedSettings(defaultRoute);
  return std::make_shared<File>(ResolverFilePath(), defaultRoute);
}

// Passes the registry's error on if the key cannot be opened, as the registry backend has no other
// source to fall back on.
LSTATUS OpenStrict(const char16_t* path, REGSAM access, std::unique_ptr<Key>* key) {
  HKEY h = nullptr;
  LSTATUS r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, access, &h);
  if (r != ERROR_SUCCESS) return r;
  *key = std::make_unique<RegKey>(path, access, h);
  return ERROR_SUCCESS;
}

}  // namespace

// The setting is matched exactly, in lower case; any other text counts as unset and leads to the
// check of the file. It is read on each call, so keys opened later follow a change while open ones
// keep their backend.
Backend ActiveBackend() {
  std::string setting = MachineSetting("DnsClientSettings");
  if (setting == "registry") return Backend::kRegistry;
  if (setting == "resolved") return Backend::kResolved;
  if (setting == "file") return Backend::kResolverFile;
  // Unset: systemd-resolved where the resolver file is one of its own.
  char resolved[PATH_MAX];
  // rfind with position 0 tests for a prefix. An /etc/resolv.conf that links to
  // /run/systemd/resolve/stub-resolv.conf selects systemd-resolved, a plain file there does not.
  if (::realpath(ResolverFilePath().c_str(), resolved) && std::string(resolved).rfind("/run/systemd/resolve/", 0) == 0)
    return Backend::kResolved;
  return Backend::kResolverFile;
}

std::string ResolverFilePath() {
  std::string path = MachineSetting("ResolverConfigFile");
  return path.empty() ? "/etc/resolv.conf" : path;
}

LSTATUS OpenParametersKey(REGSAM access, std::unique_ptr<Key>* key) {
  if (!key) return ERROR_INVALID_PARAMETER;
  if (ActiveBackend() == Backend::kRegistry) return OpenStrict(kParametersKey, access, key);
  *key = std::make_unique<ParametersKey>(LazyKey(kParametersKey, access), ActiveSettings(nullptr));
  return ERROR_SUCCESS;
}

LSTATUS OpenInterfacesKey(REGSAM access, std::unique_ptr<Key>* key) {
  if (!key) return ERROR_INVALID_PARAMETER;
  if (ActiveBackend() == Backend::kRegistry) return OpenStrict(kInterfacesKey, access, key);
  std::vector<q9net::Adapter> adapters;
  // This has to come before the key is built, as it fills the adapters that are moved into it.
  auto settings = ActiveSettings(&adapters);
  *key = std::make_unique<InterfacesKey>(LazyKey(kInterfacesKey, access), std::move(adapters), std::move(settings));
  return ERROR_SUCCESS;
}

// Names are compared without regard to case, and a name no link has gives ERROR_NOT_FOUND. On any
// error *up is left unset.
DWORD InterfaceOperational(const char16_t* name, bool* up) {
  if (!name || !up) return ERROR_INVALID_PARAMETER;
  std::vector<q9net::Link> links;
  DWORD r = q9net::SystemSource()->GetLinks(&links);
  if (r != ERROR_SUCCESS) return r;
  for (const auto& l : links) {
    if (SameName(Widen(l.name).c_str(), name)) {
      *up = l.Up();
      return ERROR_SUCCESS;
    }
  }
  return ERROR_NOT_FOUND;
}

// Fills in DNS servers only for adapters the network source gave none, from the NameServer value
// of the link's key. Servers already present are not changed or added to.
DWORD GetAdaptersWithDnsServers(std::vector<q9net::Adapter>* adapters) {
  if (!adapters) return ERROR_INVALID_PARAMETER;
  DWORD r = q9net::SystemSource()->GetAdapters(adapters);
  if (r != ERROR_SUCCESS) return r;
  bool missing = std::any_of(adapters->begin(), adapters->end(),
                             [](const q9net::Adapter& a) { return a.dnsServers.empty(); });
  if (!missing) return ERROR_SUCCESS;
  std::unique_ptr<Key> interfaces;
  // The adapters are valid without servers, so trouble from here on shortens the result but is not
  // reported as an error.
  if (OpenInterfacesKey(KEY_READ, &interfaces) != ERROR_SUCCESS) return ERROR_SUCCESS;
  for (auto& a : *adapters) {
    if (!a.dnsServers.empty()) continue;
    std::unique_ptr<Key> link;
    if (interfaces->OpenSubKey(Widen(a.link.name).c_str(), KEY_READ, &link) != ERROR_SUCCESS) continue;
    BYTE data[4096];
    // A value longer than the buffer gives ERROR_MORE_DATA, and the adapter is then left without
    // servers.
    DWORD type = 0, bytes = sizeof data;
    std::string text;
    if (link->QueryValue(u"NameServer", &type, data, &bytes) != ERROR_SUCCESS || !ValueText(type, data, bytes, &text))
      continue;
    std::vector<std::string> servers;
    SplitTokens(text, &servers);
    for (const auto& server : servers) {
      sockaddr_storage s{};
      // Both pointers view the same storage. The family is set only after the text has parsed, and
      // it tells the reader which view holds.
      auto* v4 = reinterpret_cast<sockaddr_in*>(&s);
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&s);
      if (inet_pton(AF_INET, server.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
      } else if (inet_pton(AF_INET6, server.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        // A link-local address such as fe80::1 can exist on several links, so it needs the index
        // of the link it was configured on to be reachable.
        if (IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr)) v6->sin6_scope_id = a.link.index;
      } else {
        continue;
      }
      a.dnsServers.push_back(s);
    }
  }
  return ERROR_SUCCESS;
}

// Watches folders, not the files, because a watch on a file would stay with the old one after a
// rename. On failure the result is null and *error, if given, holds the reason; on success *error
// is not written.
std::unique_ptr<SettingsWatch> SettingsWatch::Start(DWORD* error) {
  // Without IN_NONBLOCK the read loop in Changed would wait for the next event once the queue is
  // empty.
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    if (error) *error = Win32FromErrno(errno);
    return nullptr;
  }
  std::vector<std::string> files{ResolverFilePath()};
  if (ActiveBackend() == Backend::kResolved)
    files.insert(files.end(), {"/run/systemd/resolve/resolv.conf", "/run/systemd/resolve/stub-resolv.conf"});
  // A file is replaced by rename in its folder, and a link may point into another.
  std::vector<std::string> paths = files;
  char resolved[PATH_MAX];
  // The link and its target are both watched: a change of the link shows in its own folder, a
  // rewrite of the text in the target's. A file that does not resolve is still watched under its
  // own name.
  for (const auto& f : files)
    if (::realpath(f.c_str(), resolved)) paths.push_back(resolved);
  std::vector<std::string> names;
  bool any = false;
  for (const auto& path : paths) {
    std::size_t slash = path.find_last_of('/');
    // "/etc/resolv.conf" gives folder "/etc" and name "resolv.conf"; a slash at position 0 means
    // the root folder, and no slash the current one.
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    names.push_back(slash == std::string::npos ? path : path.substr(slash + 1));
    // IN_MOVED_TO catches a replacement by rename, IN_CLOSE_WRITE a rewrite in place. Adding a
    // folder twice yields the same watch, and one that cannot be watched is passed over as long as
    // another can.
    if (::inotify_add_watch(fd, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE) >= 0) any = true;
  }
  if (!any) {
    if (error) *error = Win32FromErrno(errno);
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<SettingsWatch>(new SettingsWatch(fd, std::move(names)));
}

SettingsWatch::~SettingsWatch() { ::close(fd_); }

// Empties the queue without waiting and tells whether anything relevant happened since the last
// call. The loop goes on after a hit, or the leftover events would report the same change again
// next time.
bool SettingsWatch::Changed() {
  bool changed = false;
  // The events are read in place through a cast, so the buffer needs the alignment of the struct.
  alignas(inotify_event) char buf[8192];
  ssize_t n;
  while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      // Events vary in size: len counts the name with its padding and is 0 where there is no name.
      p += sizeof(inotify_event) + ev->len;
      // After an overflow events have been lost and no name tells which, so it counts as a change.
      if (ev->mask & IN_Q_OVERFLOW) changed = true;
      // The name comes without its folder, so a file of the same name in another watched folder
      // also counts. That costs at most a needless re-read.
      if (ev->len && std::find(names_.begin(), names_.end(), std::string(ev->name)) != names_.end()) changed = true;
    }
  }
  return changed;
}

}  // namespace q9resolver
