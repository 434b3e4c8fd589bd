/*
 * Implements the registry functions on top of the hives' trees. An exported function hands its
 * arguments to a shared operation, the W forms after turning names into UTF-8. The operation
 * resolves the handle to a KeyRef, loads a View of the hive snapshots and answers from it, or
 * passes a change to ModifyTarget, which runs it through the hive and then tests the watches. A
 * handle stands for a path and not for a node of a tree, so the key is looked up again at each
 * use. HKEY_CLASSES_ROOT merges Software\Classes of both hives.
 */
#include "registry/registry.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "keys.h"
#include "win/codepage.h"
#include "win/event.h"

namespace q9registry {

namespace {

// Limit on the parts of a handle's path; the classes view puts two more in front. Clone, WriteKey
// and DigestKey recurse once per level, so this also bounds their depth for keys made through
// these functions.
constexpr std::size_t kMaxDepth = 512;

bool IsText(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// --- handles ----------------------------------------------------------------

std::mutex& HandleLock() {
  static auto* m = new std::mutex;
  return *m;
}
// Open handles: a closed or foreign value is refused instead of being used.
std::unordered_map<HKEY, std::unique_ptr<KeyRef>>& Handles() {
  static auto* h = new std::unordered_map<HKEY, std::unique_ptr<KeyRef>>;
  return *h;
}

// Fills `out` with a copy, so the caller can go on without the lock even when another thread
// closes the handle. Predefined keys are not in the table: their hive is asked for at each call
// and they carry full rights, which leaves refusing a write to the Writable test in ModifyTarget.
DWORD Resolve(HKEY key, KeyRef& out) {
  if (key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE) {
    out = KeyRef{};
    out.hive = HiveFor(key == HKEY_LOCAL_MACHINE);
    out.access = KEY_ALL_ACCESS;
    return ERROR_SUCCESS;
  }
  if (key == HKEY_CLASSES_ROOT) {
    out = KeyRef{};
    out.classes = true;
    out.hive = HiveFor(false);
    out.machine = HiveFor(true);
    out.access = KEY_ALL_ACCESS;
    return ERROR_SUCCESS;
  }
  if (!key) return ERROR_INVALID_HANDLE;
  std::lock_guard<std::mutex> g(HandleLock());
  auto it = Handles().find(key);
  if (it == Handles().end()) return ERROR_INVALID_HANDLE;
  out = *it->second;
  return ERROR_SUCCESS;
}

// The handle's value is the address of its KeyRef, which makes it unique while it is open. It
// serves as a table key and is not dereferenced.
HKEY NewHandle(KeyRef ref) {
  auto obj = std::make_unique<KeyRef>(std::move(ref));
  HKEY h = reinterpret_cast<HKEY>(obj.get());
  std::lock_guard<std::mutex> g(HandleLock());
  Handles().emplace(h, std::move(obj));
  return h;
}

// --- paths and names --------------------------------------------------------

DWORD AppendPath(KeyRef& ref, const char* subKey) {
  if (!subKey) return ERROR_SUCCESS;
  std::string_view s(subKey);
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find('\\', start);
    if (end == std::string_view::npos) end = s.size();
    std::string_view part = s.substr(start, end - start);
    if (!part.empty()) {
      if (!ValidKeyName(part)) return ERROR_INVALID_PARAMETER;
      ref.path.emplace_back(part);
      if (ref.path.size() > kMaxDepth) return ERROR_INVALID_PARAMETER;
    }
    start = end + 1;
  }
  return ERROR_SUCCESS;
}

// Replaces the generic bits by the registry rights they stand for, so later tests look at specific
// rights alone. MAXIMUM_ALLOWED counts as full access, write rights included.
REGSAM Normalize(REGSAM access) {
  REGSAM a = access & ~KEY_WOW64_RES;
  if (a & GENERIC_READ) a |= KEY_READ;
  if (a & GENERIC_WRITE) a |= KEY_WRITE;
  if (a & GENERIC_EXECUTE) a |= KEY_EXECUTE;
  if (a & (GENERIC_ALL | MAXIMUM_ALLOWED)) a |= KEY_ALL_ACCESS;
  return a & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
}

bool WantsWrite(REGSAM a) { return (a & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE)) != 0; }

// An empty path gives k itself, a missing part gives null. The result points into the tree, so its
// snapshot must be held as long as it is used.
const Key* Walk(const Key* k, const std::vector<std::string>& path) {
  for (const std::string& p : path) {
    if (!k) return nullptr;
    k = k->Sub(p);
  }
  return k;
}

Key* WalkMutable(Key* k, const std::vector<std::string>& path) {
  for (const std::string& p : path) {
    if (!k) return nullptr;
    k = k->Sub(p);
  }
  return k;
}

std::vector<std::string> ClassesPath(const std::vector<std::string>& path) {
  std::vector<std::string> full = {"Software", "Classes"};
  full.insert(full.end(), path.begin(), path.end());
  return full;
}

// The hive and full path that a change of the key goes to. For the merged
// classes view: the user's key when it exists there, else the machine's,
// unless only the user hive holds the key's nearest existing parent.
void WriteTarget(const KeyRef& ref, const View& view, Hive*& hive, std::vector<std::string>& full) {
  // A plain key has one hive. The rest picks one for the classes view from the snapshots in
  // `view`, which must have been loaded for this same ref.
  if (!ref.classes) {
    hive = ref.hive;
    full = ref.path;
    return;
  }
  full = ClassesPath(ref.path);
  if (view.primary) {
    hive = ref.hive;
  } else if (view.secondary) {
    hive = ref.machine;
  } else {
    // New key: it goes where its deepest existing parent is, the machine first.
    hive = ref.machine;
    // Goes up one level per round and stops at the first that exists. For .x\shell\open, with .x
    // in the user hive alone, shell is found in neither hive and then .x decides for the user.
    // When nothing exists the machine hive stays.
    std::vector<std::string> parent = ref.path;
    while (!parent.empty()) {
      parent.pop_back();
      const Key* inMachine = Walk(view.snapMachine.get(), ClassesPath(parent));
      const Key* inUser = Walk(view.snapUser.get(), ClassesPath(parent));
      if (inMachine) break;
      if (inUser) {
        hive = ref.hive;
        break;
      }
    }
  }
}

bool TargetWritable(const KeyRef& ref) {
  if (!ref.classes) return ref.hive->Writable();
  View v;
  if (Load(ref, v) != ERROR_SUCCESS) return false;
  Hive* h;
  std::vector<std::string> full;
  WriteTarget(ref, v, h, full);
  return h->Writable();
}

// --- reading helpers --------------------------------------------------------

const Value* FindValue(const View& v, std::string_view name) {
  // A value missing from the user's key is still looked for in the machine's, so the keys are
  // merged value by value. The pointer lives as long as the snapshots in v.
  if (v.primary)
    if (const Value* x = v.primary->Find(name)) return x;
  if (v.secondary) return v.secondary->Find(name);
  return nullptr;
}

// A machine's key is left out when the user has one of that name. User b, c and machine A, B give
// b, c, A, and after sorting A, b, c. Without a machine's key the map's own order stands. The
// pointers belong to the snapshots in v.
std::vector<const Key*> SubKeys(const View& v) {
  std::vector<const Key*> out;
  if (v.primary)
    for (const auto& [f, k] : v.primary->subkeys) out.push_back(k.get());
  if (v.secondary) {
    for (const auto& [f, k] : v.secondary->subkeys)
      if (!v.primary || !v.primary->Sub(f)) out.push_back(k.get());
    std::sort(out.begin(), out.end(), [](const Key* a, const Key* b) { return Fold(a->name) < Fold(b->name); });
  }
  return out;
}

// The user's values come first, then those of the machine that they do not hide. EnumValueCore and
// QueryInfoCore share this list, so count and indexes agree as long as the hives stay unchanged.
std::vector<const Value*> Values(const View& v) {
  std::vector<const Value*> out;
  if (v.primary)
    for (const Value& x : v.primary->values) out.push_back(&x);
  if (v.secondary)
    for (const Value& x : v.secondary->values)
      if (!v.primary || !v.primary->Find(x.name)) out.push_back(&x);
  return out;
}

DWORD LoadExisting(const KeyRef& ref, View& v) {
  DWORD rc = Load(ref, v);
  if (rc != ERROR_SUCCESS) return rc;
  return v.Exists() ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

FILETIME WriteTimeOf(const KeyRef& ref) {
  // Time is kept per hive file, so the keys of a hive share one; the classes view takes the later
  // of its two. One second after the start of 1970 gives (1 + 11644473600) * 10000000 =
  // 116444736010000000.
  struct timespec t = ref.hive->WriteTime();
  if (ref.classes) {
    struct timespec m = ref.machine->WriteTime();
    if (m.tv_sec > t.tv_sec || (m.tv_sec == t.tv_sec && m.tv_nsec > t.tv_nsec)) t = m;
  }
  // 100 ns steps since 1601.
  unsigned long long v = (static_cast<unsigned long long>(t.tv_sec) + 11644473600ull) * 10000000ull +
                         static_cast<unsigned long long>(t.tv_nsec) / 100;
  // A hive without a file has time 0 and would otherwise be reported as the start of 1970.
  if (t.tv_sec == 0 && t.tv_nsec == 0) v = 0;
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

// --- UTF-16 helpers -------------------------------------------------------------

std::string Narrow(const char16_t* s, std::size_t n) {
  // The length is explicit, so zeros inside the text and at its end are converted like other
  // characters; multi-strings need that. The first call measures, the second fills.
  if (!s || n == 0) return {};
  int len = WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(n), nullptr, 0);
  std::string out(static_cast<std::size_t>(len), '\0');
  if (len > 0) WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(n), out.data(), len);
  return out;
}

std::string Narrow(const char16_t* s) { return Narrow(s, WideLength(s)); }

std::u16string Widen(const char* s, std::size_t n) {
  if (!s || n == 0) return {};
  int len = MultiByteToWideChar(CP_UTF8, 0, s, static_cast<int>(n), nullptr, 0);
  std::u16string out(static_cast<std::size_t>(len), u'\0');
  if (len > 0) MultiByteToWideChar(CP_UTF8, 0, s, static_cast<int>(n), out.data(), len);
  return out;
}

// A name argument of a W function: null stays null.
struct WName {
  // Null and empty mean different things below: DeleteKeyCore with `tree` empties the key for null
  // and deletes it for an empty string. The pointer from get() is good as long as this object
  // lives.
  explicit WName(const char16_t* s) : isNull(!s), text(Narrow(s)) {}
  const char* get() const { return isNull ? nullptr : text.c_str(); }
  bool isNull;
  std::string text;
};

// The bytes of a value as the W functions show them.
std::vector<BYTE> WideData(const Value& v) {
  // Text is stored in UTF-8, so the size a W function reports differs from the stored one: é with
  // its terminator is C3 A9 00, three bytes, and comes out as two units, four bytes.
  if (!IsText(v.type)) return v.data;
  std::u16string w = Widen(reinterpret_cast<const char*>(v.data.data()), v.data.size());
  std::vector<BYTE> out(w.size() * 2);
  if (!w.empty()) std::memcpy(out.data(), w.data(), out.size());
  return out;
}

// Copies value data to the caller as the classic query does.
DWORD CopyData(const std::vector<BYTE>& data, DWORD type, LPDWORD typeOut, LPBYTE out, LPDWORD outBytes) {
  // *outBytes is the buffer's size on entry and the value's size on return, also with
  // ERROR_MORE_DATA, so the caller can retry with enough room. Without a buffer just type and size
  // are answered.
  if (out && !outBytes) return ERROR_INVALID_PARAMETER;
  if (typeOut) *typeOut = type;
  if (!outBytes) return ERROR_SUCCESS;
  DWORD need = static_cast<DWORD>(data.size());
  if (out && *outBytes < need) {
    *outBytes = need;
    return ERROR_MORE_DATA;
  }
  if (out && need) std::memcpy(out, data.data(), need);
  *outBytes = need;
  return ERROR_SUCCESS;
}

// Copies a name into a character buffer; sizes in characters.
template <typename Ch>
DWORD CopyName(const std::basic_string<Ch>& name, Ch* out, LPDWORD chars) {
  // *chars holds the room including the terminator on entry and the length without it on return:
  // abc needs 4 and gives 3. When the room is too small it is left as it was, unlike in CopyData.
  if (!out || !chars) return ERROR_INVALID_PARAMETER;
  if (*chars < name.size() + 1) return ERROR_MORE_DATA;
  std::copy(name.begin(), name.end(), out);
  out[name.size()] = 0;
  *chars = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// --- the operations, on UTF-8 names ---------------------------------------------

// The handle's key, for an operation that needs the right `need` (0: none).
DWORD ResolveFor(HKEY key, REGSAM need, KeyRef& ref) {
  DWORD rc = Resolve(key, ref);
  if (rc != ERROR_SUCCESS) return rc;
  // One common bit is enough, so `need` is a single right, as the callers pass it.
  if (need && !(ref.access & need)) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

// The same, with the view of the key, which must still exist.
DWORD LoadFor(HKEY key, REGSAM need, KeyRef& ref, View& v) {
  DWORD rc = ResolveFor(key, need, ref);
  return rc == ERROR_SUCCESS ? LoadExisting(ref, v) : rc;
}

// The key `subKey` below the handle's (`parent`), with the access asked for
// and its view (it need not exist).
DWORD LoadSub(HKEY key, const char* subKey, REGSAM access, KeyRef& parent, KeyRef& ref, View& v) {
  DWORD rc = Resolve(key, parent);
  if (rc != ERROR_SUCCESS) return rc;
  // The new rights come from the request; those of the parent handle are not looked at. Load
  // succeeds for a missing key too, so callers must ask v.Exists().
  ref = parent;
  if ((rc = AppendPath(ref, subKey)) != ERROR_SUCCESS) return rc;
  ref.access = Normalize(access);
  return Load(ref, v);
}

// Runs a change on the hive that a change of the key goes to (`full` is the
// key's path there); the hive's watchers are told after a success.
DWORD ModifyTarget(const KeyRef& ref, const View& v,
                   const std::function<DWORD(Key& root, bool& changed, const std::vector<std::string>& full)>& change) {
  // The view serves to choose the hive. `change` runs on the newest tree, which may differ from
  // the view, so it has to find its key again by `full`. The watches are tested after Modify has
  // returned, as their digests read the hive anew.
  Hive* hive;
  std::vector<std::string> full;
  WriteTarget(ref, v, hive, full);
  if (!hive->Writable()) return ERROR_ACCESS_DENIED;
  DWORD rc = hive->Modify([&](Key& root, bool& changed) -> DWORD { return change(root, changed, full); });
  if (rc == ERROR_SUCCESS) CheckWatches(hive);
  return rc;
}

DWORD OpenCore(HKEY key, const char* subKey, REGSAM access, PHKEY result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  KeyRef parent, ref;
  View v;
  DWORD rc = LoadSub(key, subKey, access, parent, ref, v);
  if (rc != ERROR_SUCCESS) return rc;
  // Either the handle's own key was deleted meanwhile, or just the sub-key is not there. The
  // parent is loaded again to tell the two apart.
  if (!v.Exists()) {
    View pv;
    if (Load(parent, pv) == ERROR_SUCCESS && !pv.Exists()) return ERROR_KEY_DELETED;
    return ERROR_FILE_NOT_FOUND;
  }
  if (WantsWrite(ref.access) && !TargetWritable(ref)) return ERROR_ACCESS_DENIED;
  *result = NewHandle(std::move(ref));
  return ERROR_SUCCESS;
}

DWORD CreateCore(HKEY key, const char* subKey, DWORD options, REGSAM access, PHKEY result, LPDWORD disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if (options & REG_OPTION_CREATE_LINK) return ERROR_NOT_SUPPORTED;
  KeyRef parent, ref;
  View v;
  DWORD rc = LoadSub(key, subKey, access, parent, ref, v);
  if (rc != ERROR_SUCCESS) return rc;
  bool created = false;
  if (!v.Exists()) {
    View pv;
    if ((rc = Load(parent, pv)) != ERROR_SUCCESS) return rc;
    if (!pv.Exists()) return ERROR_KEY_DELETED;
    // Marks how far the path belongs to the parent handle. With parent Software and sub-key A\B,
    // `full` is Software, A, B and parentFull has one part: a missing Software is an error, while
    // A and B are made.
    std::vector<std::string> parentFull = parent.classes ? ClassesPath(parent.path) : parent.path;
    rc = ModifyTarget(ref, v, [&](Key& root, bool& changed, const std::vector<std::string>& full) -> DWORD {
      Key* k = &root;
      for (std::size_t i = 0; i < full.size(); ++i) {
        bool made = false;
        Key* next = k->Sub(full[i]);
        if (!next) {
          // The parent handle's key must still exist (in some hive, for classes).
          if (i < parentFull.size() && !parent.classes) return ERROR_KEY_DELETED;
          next = &k->SubOrNew(full[i], &made);
        }
        k = next;
        if (made) {
          changed = true;
          // Set for the last part alone, so the disposition says opened when another process made
          // the key between the loading and the change.
          if (i + 1 == full.size()) created = true;
        }
      }
      return ERROR_SUCCESS;
    });
    if (rc != ERROR_SUCCESS) return rc;
  } else if (WantsWrite(ref.access) && !TargetWritable(ref)) {
    // A key to be made gets this test in ModifyTarget; an existing one is tested here.
    return ERROR_ACCESS_DENIED;
  }
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = NewHandle(std::move(ref));
  return ERROR_SUCCESS;
}

DWORD QueryCore(HKEY key, const char* name, LPDWORD type, LPBYTE data, LPDWORD bytes, bool wide) {
  KeyRef ref;
  View v;
  if (DWORD rc = LoadFor(key, KEY_QUERY_VALUE, ref, v); rc != ERROR_SUCCESS) return rc;
  const Value* val = FindValue(v, name ? name : "");
  if (!val) return ERROR_FILE_NOT_FOUND;
  return CopyData(wide ? WideData(*val) : val->data, val->type, type, data, bytes);
}

// Runs a change on the key's target hive, with the key's path walked.
DWORD ChangeKey(const KeyRef& ref, const std::function<DWORD(Key& key, bool& changed)>& change) {
  View v;
  DWORD rc = LoadExisting(ref, v);
  if (rc != ERROR_SUCCESS) return rc;
  return ModifyTarget(ref, v, [&](Key& root, bool& changed, const std::vector<std::string>& full) -> DWORD {
    // Walked again in the tree under the hive's lock, since the key may have gone after the view
    // was loaded.
    Key* k = WalkMutable(&root, full);
    if (!k && ref.classes && ref.path.empty()) {
      // The merged view's root is there even before either hive holds it.
      k = &root.SubOrNew("Software").SubOrNew("Classes");
      // Counts when `change` succeeds; after an error Modify writes nothing, so the new keys are
      // not kept either.
      changed = true;
    }
    if (!k) return ERROR_KEY_DELETED;
    return change(*k, changed);
  });
}

DWORD SetCore(HKEY key, const char* name, DWORD type, const BYTE* data, DWORD bytes) {
  KeyRef ref;
  if (DWORD rc = ResolveFor(key, KEY_SET_VALUE, ref); rc != ERROR_SUCCESS) return rc;
  if (!data && bytes) return ERROR_NOACCESS;
  std::string n = name ? name : "";
  if (!ValidValueName(n)) return ERROR_INVALID_PARAMETER;
  std::vector<BYTE> d(data, data + (data ? bytes : 0));
  return ChangeKey(ref, [&](Key& k, bool& changed) -> DWORD {
    const Value* old = k.Find(n);
    // Storing what is there already leaves `changed` unset, so the hive is not written again.
    if (old && old->type == type && old->data == d) return ERROR_SUCCESS;
    k.Set(n, type, d);
    changed = true;
    return ERROR_SUCCESS;
  });
}

DWORD DeleteValueCore(HKEY key, const char* name) {
  KeyRef ref;
  if (DWORD rc = ResolveFor(key, KEY_SET_VALUE, ref); rc != ERROR_SUCCESS) return rc;
  std::string n = name ? name : "";
  return ChangeKey(ref, [&](Key& k, bool& changed) -> DWORD {
    if (!k.Erase(n)) return ERROR_FILE_NOT_FOUND;
    changed = true;
    return ERROR_SUCCESS;
  });
}

// Deletes the key 'sub' below 'key': a leaf only, or the whole tree.
DWORD DeleteKeyCore(HKEY key, const char* subKey, bool tree) {
  KeyRef ref;
  DWORD rc = Resolve(key, ref);
  if (rc != ERROR_SUCCESS) return rc;
  // Null keeps the key and clears it, while an empty string adds no part to the path and so
  // deletes the handle's key itself. The handle's rights are not asked in either case; the hive
  // must be writable.
  if (tree && !subKey) {
    // Empties the key itself.
    return ChangeKey(ref, [&](Key& k, bool& changed) -> DWORD {
      changed = !k.values.empty() || !k.subkeys.empty();
      k.values.clear();
      k.subkeys.clear();
      return ERROR_SUCCESS;
    });
  }
  if (!subKey) return ERROR_INVALID_PARAMETER;
  if ((rc = AppendPath(ref, subKey)) != ERROR_SUCCESS) return rc;
  // This also stops the root of the classes view, whose path is empty too, and it ensures that the
  // change below has a last part to delete.
  if (ref.path.empty()) return ERROR_ACCESS_DENIED;  // a hive root cannot go
  View v;
  if ((rc = Load(ref, v)) != ERROR_SUCCESS) return rc;
  if (!v.Exists()) return ERROR_FILE_NOT_FOUND;
  return ModifyTarget(ref, v, [&](Key& root, bool& changed, const std::vector<std::string>& full) -> DWORD {
    const std::string& leaf = full.back();
    // The entry has to be erased from the parent's map, so the walk ends one part early: for
    // Software\A\B it finds Software\A and then erases b.
    Key* parent = WalkMutable(&root, std::vector<std::string>(full.begin(), full.end() - 1));
    Key* k = parent ? parent->Sub(leaf) : nullptr;
    if (!k) return ERROR_FILE_NOT_FOUND;
    if (!tree && !k->subkeys.empty()) return ERROR_ACCESS_DENIED;
    // Frees the key with its subtree, so k must not be used after this. In the classes view a
    // machine's key of the same path becomes visible when the user's goes.
    parent->subkeys.erase(Fold(leaf));
    changed = true;
    return ERROR_SUCCESS;
  });
}

template <typename Ch>
DWORD EnumKeyCore(HKEY key, DWORD index, Ch* name, LPDWORD nameChars, Ch* keyClass, LPDWORD classChars,
                  FILETIME* lastWrite) {
  // The list is built anew on each call, so an index holds just while the keys stay the same:
  // after number 0 is deleted, the former number 1 answers to 0.
  KeyRef ref;
  View v;
  DWORD rc = LoadFor(key, KEY_ENUMERATE_SUB_KEYS, ref, v);
  if (rc != ERROR_SUCCESS) return rc;
  std::vector<const Key*> subs = SubKeys(v);
  if (index >= subs.size()) return ERROR_NO_MORE_ITEMS;
  std::basic_string<Ch> n;
  if constexpr (sizeof(Ch) == 1) n = subs[index]->name;
  else n = Widen(subs[index]->name.data(), subs[index]->name.size());
  if ((rc = CopyName(n, name, nameChars)) != ERROR_SUCCESS) return rc;
  if (keyClass && classChars) {
    if (*classChars < 1) return ERROR_MORE_DATA;
    keyClass[0] = 0;
    *classChars = 0;
  }
  if (lastWrite) *lastWrite = WriteTimeOf(ref);
  return ERROR_SUCCESS;
}

template <typename Ch>
DWORD EnumValueCore(HKEY key, DWORD index, Ch* name, LPDWORD nameChars, LPDWORD type, LPBYTE data, LPDWORD bytes) {
  KeyRef ref;
  View v;
  DWORD rc = LoadFor(key, KEY_QUERY_VALUE, ref, v);
  if (rc != ERROR_SUCCESS) return rc;
  std::vector<const Value*> vals = Values(v);
  if (index >= vals.size()) return ERROR_NO_MORE_ITEMS;
  const Value& val = *vals[index];
  std::basic_string<Ch> n;
  if constexpr (sizeof(Ch) == 1) n = val.name;
  else n = Widen(val.name.data(), val.name.size());
  // The name goes out first; when the data buffer is then too small, the caller has the name, the
  // type and the needed size along with ERROR_MORE_DATA.
  if ((rc = CopyName(n, name, nameChars)) != ERROR_SUCCESS) return rc;
  return CopyData(sizeof(Ch) == 1 ? val.data : WideData(val), val.type, type, data, bytes);
}

template <typename Ch>
DWORD QueryInfoCore(HKEY key, Ch* keyClass, LPDWORD classChars, LPDWORD subKeys, LPDWORD maxSubKeyLen,
                    LPDWORD maxClassLen, LPDWORD values, LPDWORD maxValueNameLen, LPDWORD maxValueLen,
                    LPDWORD securityBytes, FILETIME* lastWrite) {
  KeyRef ref;
  View v;
  DWORD rc = LoadFor(key, KEY_QUERY_VALUE, ref, v);
  if (rc != ERROR_SUCCESS) return rc;
  // Lengths are in the caller's characters and without terminator: é counts 2 in the A form, which
  // gives UTF-8, and 1 in the W form.
  auto len = [](const std::string& s) -> DWORD {
    if constexpr (sizeof(Ch) == 1) return static_cast<DWORD>(s.size());
    else return static_cast<DWORD>(Widen(s.data(), s.size()).size());
  };
  std::vector<const Key*> subs = SubKeys(v);
  std::vector<const Value*> vals = Values(v);
  DWORD maxSub = 0, maxName = 0, maxData = 0;
  for (const Key* k : subs) maxSub = std::max(maxSub, len(k->name));
  for (const Value* x : vals) {
    maxName = std::max(maxName, len(x->name));
    maxData = std::max(maxData, static_cast<DWORD>(sizeof(Ch) == 1 ? x->data.size() : WideData(*x).size()));
  }
  if (keyClass && classChars) {
    if (*classChars < 1) return ERROR_MORE_DATA;
    keyClass[0] = 0;
  }
  if (classChars) *classChars = 0;
  if (subKeys) *subKeys = static_cast<DWORD>(subs.size());
  if (maxSubKeyLen) *maxSubKeyLen = maxSub;
  if (maxClassLen) *maxClassLen = 0;
  if (values) *values = static_cast<DWORD>(vals.size());
  if (maxValueNameLen) *maxValueNameLen = maxName;
  if (maxValueLen) *maxValueLen = maxData;
  if (securityBytes) *securityBytes = 0;
  if (lastWrite) *lastWrite = WriteTimeOf(ref);
  return ERROR_SUCCESS;
}

// Types not listed give 0, which no flag matches, so GetValueCore answers ERROR_UNSUPPORTED_TYPE
// for them.
DWORD TypeFlag(DWORD type) {
  switch (type) {
    case REG_NONE: return RRF_RT_REG_NONE;
    case REG_SZ: return RRF_RT_REG_SZ;
    case REG_EXPAND_SZ: return RRF_RT_REG_EXPAND_SZ;
    case REG_BINARY: return RRF_RT_REG_BINARY;
    case REG_DWORD: return RRF_RT_REG_DWORD;
    case REG_MULTI_SZ: return RRF_RT_REG_MULTI_SZ;
    case REG_QWORD: return RRF_RT_REG_QWORD;
    default: return 0;
  }
}

DWORD GetValueCore(HKEY key, const char* subKey, const char* name, DWORD flags, LPDWORD typeOut, void* out,
                   LPDWORD bytes, bool wide) {
  if ((flags & RRF_RT_ANY) == 0 || (out && !bytes)) return ERROR_INVALID_PARAMETER;
  HKEY opened = nullptr;
  HKEY use = key;
  DWORD rc;
  if (subKey && *subKey) {
    if ((rc = OpenCore(key, subKey, KEY_QUERY_VALUE, &opened)) != ERROR_SUCCESS) return rc;
    use = opened;
  }
  KeyRef ref;
  View v;
  const Value* val = nullptr;
  rc = LoadFor(use, KEY_QUERY_VALUE, ref, v);
  if (rc == ERROR_SUCCESS && !(val = FindValue(v, name ? name : ""))) rc = ERROR_FILE_NOT_FOUND;
  // The handle is not needed any more; val stays good after the closing because v holds the
  // snapshots.
  if (opened) RegCloseKey(opened);
  if (rc != ERROR_SUCCESS) return rc;

  DWORD flag = TypeFlag(val->type);
  std::vector<BYTE> data = wide ? WideData(*val) : val->data;
  bool ok = (flags & flag) != 0;
  // The 32- and 64-bit number restrictions also take binary values of that size.
  if (val->type == REG_BINARY && (flags & RRF_RT_ANY) != RRF_RT_ANY) {
    // RRF_RT_DWORD and RRF_RT_QWORD are made of the binary bit and the number's bit, so the whole
    // mask is compared to tell them from a plain request for binary. Four bytes of binary pass
    // with RRF_RT_DWORD, three do not; with RRF_RT_REG_BINARY alone the size is free.
    bool dw = (flags & RRF_RT_DWORD) == RRF_RT_DWORD && data.size() == 4;
    bool qw = (flags & RRF_RT_QWORD) == RRF_RT_QWORD && data.size() == 8;
    bool bin = (flags & RRF_RT_REG_BINARY) && (flags & RRF_RT_DWORD) != RRF_RT_DWORD &&
               (flags & RRF_RT_QWORD) != RRF_RT_QWORD;
    ok = dw || qw || bin;
  }
  if ((val->type == REG_DWORD && data.size() != 4) || (val->type == REG_QWORD && data.size() != 8)) {
    rc = ERROR_INVALID_DATA;
  }
  // Comes after the size test, so a type that is not admitted wins over a number of wrong size.
  if (!ok) rc = ERROR_UNSUPPORTED_TYPE;
  if (rc == ERROR_SUCCESS && IsText(val->type)) {
    // Text comes back terminated (twice for a multi-string).
    std::size_t unit = wide ? 2 : 1;
    // Tests the last unit of the data; `from` raises the size the data must have and does not move
    // the place tested.
    auto endsWithZero = [&](std::size_t from) {
      if (data.size() < from + unit) return false;
      for (std::size_t i = data.size() - unit; i < data.size(); ++i)
        if (data[i]) return false;
      return true;
    };
    if (!endsWithZero(0)) data.insert(data.end(), unit, 0);
    // A multi-string must end in two zero units, so the unit before the last is looked at too. In
    // the A form 61 00 has 61 there and becomes 61 00 00; empty data got one zero above and gets
    // its second here.
    if (val->type == REG_MULTI_SZ && (data.size() < 2 * unit || !endsWithZero(unit) ||
                                      std::any_of(data.end() - 2 * unit, data.end() - unit,
                                                  [](BYTE b) { return b != 0; })))
      data.insert(data.end(), unit, 0);
  }
  if (rc == ERROR_SUCCESS) rc = CopyData(data, val->type, typeOut, static_cast<LPBYTE>(out), bytes);
  if (rc != ERROR_SUCCESS && (flags & RRF_ZEROONFAILURE) && out && bytes) std::memset(out, 0, *bytes);
  return rc;
}

}  // namespace

DWORD Load(const KeyRef& ref, View& view) {
  // The view keeps the snapshots together with the pointers into them, so the keys stay valid when
  // a newer tree takes their place. A key that does not exist is no error: the pointers stay null
  // and Exists() tells.
  view = View{};
  DWORD rc;
  if (!ref.classes) {
    view.snapUser = ref.hive->Snapshot(&rc);
    if (!view.snapUser) return rc;
    view.primary = Walk(view.snapUser.get(), ref.path);
    return ERROR_SUCCESS;
  }
  view.snapUser = ref.hive->Snapshot(&rc);
  if (!view.snapUser) return rc;
  view.snapMachine = ref.machine->Snapshot(&rc);
  if (!view.snapMachine) return rc;
  std::vector<std::string> full = ClassesPath(ref.path);
  view.primary = Walk(view.snapUser.get(), full);
  view.secondary = Walk(view.snapMachine.get(), full);
  view.classesRoot = ref.path.empty();
  return ERROR_SUCCESS;
}

namespace {
void DigestKey(std::string& out, const Key& k, bool subtree, DWORD filter) {
  // The size in front of the data keeps neighbours apart, so bytes cannot move from one value to
  // the next and give the same text. The data goes in whole, so a large value makes a large
  // digest.
  if (filter & REG_NOTIFY_CHANGE_LAST_SET) {
    for (const Value& v : k.values) {
      out += v.name;
      out += '\0';
      out += std::to_string(v.type);
      out += ':';
      out += std::to_string(v.data.size());
      out += ':';
      out.append(reinterpret_cast<const char*>(v.data.data()), v.data.size());
    }
  }
  out += '\x02';
  if ((filter & REG_NOTIFY_CHANGE_NAME) || subtree) {
    // Key names cannot hold control characters, so \x02 and \x03 mark the parts without being
    // mistaken for a name.
    for (const auto& [f, sub] : k.subkeys) {
      out += '\x03';
      out += sub->name;
      if (subtree) {
        out += '{';
        DigestKey(out, *sub, subtree, filter);
        out += '}';
      }
    }
  }
}
}  // namespace

std::string Digest(const KeyRef& ref, bool subtree, DWORD filter) {
  View v;
  DWORD rc = Load(ref, v);
  // An unreadable hive and a missing key have digests of their own, so both going and coming back
  // count as changes. \x01 cannot begin a normal digest, which starts with a value name, its
  // closing zero or another mark.
  if (rc != ERROR_SUCCESS) return "\x01" + std::to_string(rc);
  if (!v.Exists()) return "\x01gone";
  std::string out;
  if (v.primary) DigestKey(out, *v.primary, subtree, filter);
  // Keeps the user's part apart from the machine's, so a key that moves from one hive to the other
  // changes the digest.
  out += '\x04';
  if (v.secondary) DigestKey(out, *v.secondary, subtree, filter);
  return out;
}

// Just the two hive roots have a counter; for the classes view and for opened handles the answer
// is null, and HivePath returns an empty string in the same cases.
const std::atomic<std::uint64_t>* HiveChangeCounter(HKEY root) {
  if (root == HKEY_LOCAL_MACHINE) return HiveFor(true)->Counter();
  if (root == HKEY_CURRENT_USER) return HiveFor(false)->Counter();
  return nullptr;
}

std::string HivePath(HKEY root) {
  if (root == HKEY_LOCAL_MACHINE) return HiveFor(true)->Path();
  if (root == HKEY_CURRENT_USER) return HiveFor(false)->Path();
  return {};
}

}  // namespace q9registry

using namespace q9registry;

// The A functions pass names on unconverted, so these are taken as UTF-8. The options argument has
// no effect.
LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD, REGSAM access, PHKEY result) {
  return static_cast<LSTATUS>(OpenCore(key, subKey, access, result));
}

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM access, PHKEY result) {
  WName n(subKey);
  return static_cast<LSTATUS>(OpenCore(key, n.get(), access, result));
}

LSTATUS RegOpenKeyA(HKEY key, LPCSTR subKey, PHKEY result) {
  return RegOpenKeyExA(key, subKey, 0, MAXIMUM_ALLOWED, result);
}

LSTATUS RegOpenKeyW(HKEY key, LPCWSTR subKey, PHKEY result) {
  return RegOpenKeyExW(key, subKey, 0, MAXIMUM_ALLOWED, result);
}

LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD, LPSTR, DWORD options, REGSAM access, const void*,
                        PHKEY result, LPDWORD disposition) {
  return static_cast<LSTATUS>(CreateCore(key, subKey, options, access, result, disposition));
}

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD options, REGSAM access, const void*,
                        PHKEY result, LPDWORD disposition) {
  WName n(subKey);
  return static_cast<LSTATUS>(CreateCore(key, n.get(), options, access, result, disposition));
}

LSTATUS RegCreateKeyA(HKEY key, LPCSTR subKey, PHKEY result) {
  return RegCreateKeyExA(key, subKey, 0, nullptr, 0, MAXIMUM_ALLOWED, nullptr, result, nullptr);
}

LSTATUS RegCreateKeyW(HKEY key, LPCWSTR subKey, PHKEY result) {
  return RegCreateKeyExW(key, subKey, 0, nullptr, 0, MAXIMUM_ALLOWED, nullptr, result, nullptr);
}

LSTATUS RegCloseKey(HKEY key) {
  if (key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE || key == HKEY_CLASSES_ROOT) return ERROR_SUCCESS;
  // Lives until the function returns and so keeps the KeyRef's memory taken while DropWatches
  // runs. Were it freed earlier, a new handle could get the same address and lose its watches as
  // well.
  std::unique_ptr<KeyRef> obj;
  {
    std::lock_guard<std::mutex> g(HandleLock());
    auto it = Handles().find(key);
    if (!key || it == Handles().end()) return ERROR_INVALID_HANDLE;
    obj = std::move(it->second);
    Handles().erase(it);
  }
  // Called without the handle lock. Signalling the watches also wakes a thread blocked in
  // RegNotifyChangeKeyValue on this handle.
  DropWatches(key);
  return ERROR_SUCCESS;
}

LSTATUS RegDeleteKeyA(HKEY key, LPCSTR subKey) { return static_cast<LSTATUS>(DeleteKeyCore(key, subKey, false)); }

LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
  if (!subKey) return ERROR_INVALID_PARAMETER;
  WName n(subKey);
  return static_cast<LSTATUS>(DeleteKeyCore(key, n.get(), false));
}

// The view asked for is ignored, in line with Normalize, which drops the WOW64 bits.
LSTATUS RegDeleteKeyExA(HKEY key, LPCSTR subKey, REGSAM, DWORD) { return RegDeleteKeyA(key, subKey); }
LSTATUS RegDeleteKeyExW(HKEY key, LPCWSTR subKey, REGSAM, DWORD) { return RegDeleteKeyW(key, subKey); }

LSTATUS RegDeleteTreeA(HKEY key, LPCSTR subKey) { return static_cast<LSTATUS>(DeleteKeyCore(key, subKey, true)); }

LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey) {
  WName n(subKey);
  return static_cast<LSTATUS>(DeleteKeyCore(key, n.get(), true));
}

LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameChars, LPDWORD, LPSTR keyClass,
                      LPDWORD classChars, FILETIME* lastWrite) {
  return static_cast<LSTATUS>(EnumKeyCore<char>(key, index, name, nameChars, keyClass, classChars, lastWrite));
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameChars, LPDWORD, LPWSTR keyClass,
                      LPDWORD classChars, FILETIME* lastWrite) {
  return static_cast<LSTATUS>(EnumKeyCore<char16_t>(key, index, name, nameChars, keyClass, classChars, lastWrite));
}

LSTATUS RegQueryInfoKeyA(HKEY key, LPSTR keyClass, LPDWORD classChars, LPDWORD, LPDWORD subKeys, LPDWORD maxSubKeyLen,
                         LPDWORD maxClassLen, LPDWORD values, LPDWORD maxValueNameLen, LPDWORD maxValueLen,
                         LPDWORD securityBytes, FILETIME* lastWrite) {
  return static_cast<LSTATUS>(QueryInfoCore<char>(key, keyClass, classChars, subKeys, maxSubKeyLen, maxClassLen,
                                                  values, maxValueNameLen, maxValueLen, securityBytes, lastWrite));
}

LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD classChars, LPDWORD, LPDWORD subKeys,
                         LPDWORD maxSubKeyLen, LPDWORD maxClassLen, LPDWORD values, LPDWORD maxValueNameLen,
                         LPDWORD maxValueLen, LPDWORD securityBytes, FILETIME* lastWrite) {
  return static_cast<LSTATUS>(QueryInfoCore<char16_t>(key, keyClass, classChars, subKeys, maxSubKeyLen, maxClassLen,
                                                      values, maxValueNameLen, maxValueLen, securityBytes,
                                                      lastWrite));
}

LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD dataBytes) {
  return static_cast<LSTATUS>(QueryCore(key, valueName, type, data, dataBytes, false));
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD dataBytes) {
  WName n(valueName);
  return static_cast<LSTATUS>(QueryCore(key, n.get(), type, data, dataBytes, true));
}

LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD dataBytes) {
  return static_cast<LSTATUS>(SetCore(key, valueName, type, data, dataBytes));
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD dataBytes) {
  WName n(valueName);
  if (!IsText(type) || !data) return static_cast<LSTATUS>(SetCore(key, n.get(), type, data, dataBytes));
  // Half the byte count is the number of units, so an odd last byte is dropped. The terminator is
  // converted if the count includes it: E9 00 00 00 is stored as C3 A9 00.
  std::string text = Narrow(reinterpret_cast<const char16_t*>(data), dataBytes / 2);
  return static_cast<LSTATUS>(SetCore(key, n.get(), type, reinterpret_cast<const BYTE*>(text.data()),
                                      static_cast<DWORD>(text.size())));
}

LSTATUS RegDeleteValueA(HKEY key, LPCSTR valueName) { return static_cast<LSTATUS>(DeleteValueCore(key, valueName)); }

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName) {
  WName n(valueName);
  return static_cast<LSTATUS>(DeleteValueCore(key, n.get()));
}

LSTATUS RegEnumValueA(HKEY key, DWORD index, LPSTR valueName, LPDWORD valueNameChars, LPDWORD, LPDWORD type,
                      LPBYTE data, LPDWORD dataBytes) {
  return static_cast<LSTATUS>(EnumValueCore<char>(key, index, valueName, valueNameChars, type, data, dataBytes));
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD valueNameChars, LPDWORD, LPDWORD type,
                      LPBYTE data, LPDWORD dataBytes) {
  return static_cast<LSTATUS>(EnumValueCore<char16_t>(key, index, valueName, valueNameChars, type, data, dataBytes));
}

LSTATUS RegGetValueA(HKEY key, LPCSTR subKey, LPCSTR valueName, DWORD flags, LPDWORD type, void* data,
                     LPDWORD dataBytes) {
  return static_cast<LSTATUS>(GetValueCore(key, subKey, valueName, flags, type, data, dataBytes, false));
}

LSTATUS RegGetValueW(HKEY key, LPCWSTR subKey, LPCWSTR valueName, DWORD flags, LPDWORD type, void* data,
                     LPDWORD dataBytes) {
  WName s(subKey), n(valueName);
  return static_cast<LSTATUS>(GetValueCore(key, s.get(), n.get(), flags, type, data, dataBytes, true));
}

LSTATUS RegSetKeyValueA(HKEY key, LPCSTR subKey, LPCSTR valueName, DWORD type, const void* data, DWORD dataBytes) {
  if (!subKey || !*subKey)
    return RegSetValueExA(key, valueName, 0, type, static_cast<const BYTE*>(data), dataBytes);
  // These are two separate changes: the key is made first and stays when storing the value fails.
  // The result given back is that of the storing, not of the closing.
  HKEY sub = nullptr;
  LSTATUS rc = RegCreateKeyExA(key, subKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &sub, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  rc = RegSetValueExA(sub, valueName, 0, type, static_cast<const BYTE*>(data), dataBytes);
  RegCloseKey(sub);
  return rc;
}

LSTATUS RegSetKeyValueW(HKEY key, LPCWSTR subKey, LPCWSTR valueName, DWORD type, const void* data,
                        DWORD dataBytes) {
  if (!subKey || !*subKey)
    return RegSetValueExW(key, valueName, 0, type, static_cast<const BYTE*>(data), dataBytes);
  HKEY sub = nullptr;
  LSTATUS rc = RegCreateKeyExW(key, subKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &sub, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  rc = RegSetValueExW(sub, valueName, 0, type, static_cast<const BYTE*>(data), dataBytes);
  RegCloseKey(sub);
  return rc;
}

LSTATUS RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD notifyFilter, HANDLE event, BOOL asynchronous) {
  DWORD filter = notifyFilter & ~REG_NOTIFY_THREAD_AGNOSTIC;
  if (filter == 0 || (filter & ~0xFu)) return ERROR_INVALID_PARAMETER;
  if (asynchronous && !event) return ERROR_INVALID_PARAMETER;
  KeyRef ref;
  DWORD rc = ResolveFor(key, KEY_NOTIFY, ref);
  if (rc != ERROR_SUCCESS) return static_cast<LSTATUS>(rc);
  // The handle's value is the watch's owner, by which RegCloseKey finds it. For a predefined key
  // RegCloseKey returns before that, so closing does not end its watch.
  if (asynchronous) return static_cast<LSTATUS>(AddWatch(key, ref, watchSubtree != FALSE, filter, event));
  // The synchronous form waits on an event of its own, and the caller's is not used. The watch
  // holds a separate reference, so closing `own` does not disturb it.
  HANDLE own = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  rc = AddWatch(key, ref, watchSubtree != FALSE, filter, own);
  // After a failed AddWatch nothing would signal the event, and the wait would block for ever.
  if (rc == ERROR_SUCCESS) WaitForSingleObject(own, INFINITE);
  CloseHandle(own);
  return static_cast<LSTATUS>(rc);
}
