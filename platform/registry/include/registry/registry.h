// The settings store of the suite, in the shape of the classic registry API.
//
// Two hives exist: HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE, each one text file
// in the .reg format. HKEY_CLASSES_ROOT is the merged view of the two
// "Software\Classes" keys (the user's key wins). Key and value names compare
// without regard to case and keep the case they were created with.
//
// Where the files live: when Q9_REGISTRY_ROOT is set it names a folder that
// holds HKEY_CURRENT_USER.reg and HKEY_LOCAL_MACHINE.reg; otherwise the user
// hive is $XDG_CONFIG_HOME/q9/HKEY_CURRENT_USER.reg (~/.config when unset) and
// the machine hive /etc/q9/HKEY_LOCAL_MACHINE.reg. The variable is read at
// every call that starts from a predefined key, so a test may change it.
//
// Every change is a read-modify-write of the whole hive file under a lock
// file, written to a temporary file and renamed into place, so readers never
// see a half-written file and concurrent writers in several processes never
// lose each other's values. Readers take no lock; they re-read the file when
// it was replaced.
//
// All functions return an ERROR_* code (ERROR_SUCCESS on success), as LONG.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "win/types.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LSTATUS = LONG;
using LPBYTE = BYTE*;
using LPDWORD = DWORD*;

inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000000u));
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000001u));
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u));
inline HKEY const HKEY_USERS = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000003u));
inline HKEY const HKEY_CURRENT_CONFIG = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000005u));

// Value types.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_DWORD_LITTLE_ENDIAN = 4;
constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
constexpr DWORD REG_LINK = 6;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;
constexpr DWORD REG_QWORD_LITTLE_ENDIAN = 11;

// Access rights. The view flags (KEY_WOW64_*) are accepted and ignored: there
// is one view here.
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM KEY_WOW64_RES = 0x0300;
constexpr REGSAM KEY_READ = (STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY);
constexpr REGSAM KEY_WRITE = (STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY);
constexpr REGSAM KEY_EXECUTE = KEY_READ;
constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;

// Options of RegCreateKeyEx / RegOpenKeyEx. Volatile keys are kept like
// non-volatile ones; links are not supported.
constexpr DWORD REG_OPTION_RESERVED = 0x0;
constexpr DWORD REG_OPTION_NON_VOLATILE = 0x0;
constexpr DWORD REG_OPTION_VOLATILE = 0x1;
constexpr DWORD REG_OPTION_CREATE_LINK = 0x2;
constexpr DWORD REG_OPTION_BACKUP_RESTORE = 0x4;
constexpr DWORD REG_OPTION_OPEN_LINK = 0x8;

// Dispositions of RegCreateKeyEx.
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Filters of RegNotifyChangeKeyValue.
constexpr DWORD REG_NOTIFY_CHANGE_NAME = 0x1;
constexpr DWORD REG_NOTIFY_CHANGE_ATTRIBUTES = 0x2;
constexpr DWORD REG_NOTIFY_CHANGE_LAST_SET = 0x4;
constexpr DWORD REG_NOTIFY_CHANGE_SECURITY = 0x8;
constexpr DWORD REG_NOTIFY_THREAD_AGNOSTIC = 0x10000000;

// Type restrictions of RegGetValue.
constexpr DWORD RRF_RT_REG_NONE = 0x00000001;
constexpr DWORD RRF_RT_REG_SZ = 0x00000002;
constexpr DWORD RRF_RT_REG_EXPAND_SZ = 0x00000004;
constexpr DWORD RRF_RT_REG_BINARY = 0x00000008;
constexpr DWORD RRF_RT_REG_DWORD = 0x00000010;
constexpr DWORD RRF_RT_REG_MULTI_SZ = 0x00000020;
constexpr DWORD RRF_RT_REG_QWORD = 0x00000040;
constexpr DWORD RRF_RT_DWORD = RRF_RT_REG_BINARY | RRF_RT_REG_DWORD;
constexpr DWORD RRF_RT_QWORD = RRF_RT_REG_BINARY | RRF_RT_REG_QWORD;
constexpr DWORD RRF_RT_ANY = 0x0000FFFF;
constexpr DWORD RRF_NOEXPAND = 0x10000000;
constexpr DWORD RRF_ZEROONFAILURE = 0x20000000;

// --- keys ---------------------------------------------------------------
// Sub-key paths are split at "\"; empty components (a leading, doubled or
// trailing "\") are ignored. A key name holds at most 255 characters and no
// control characters.
LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result);
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result);
LSTATUS RegOpenKeyA(HKEY key, LPCSTR subKey, PHKEY result);
LSTATUS RegOpenKeyW(HKEY key, LPCWSTR subKey, PHKEY result);
LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options, REGSAM access,
                        const void* securityAttributes, PHKEY result, LPDWORD disposition);
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options, REGSAM access,
                        const void* securityAttributes, PHKEY result, LPDWORD disposition);
LSTATUS RegCreateKeyA(HKEY key, LPCSTR subKey, PHKEY result);
LSTATUS RegCreateKeyW(HKEY key, LPCWSTR subKey, PHKEY result);
LSTATUS RegCloseKey(HKEY key);

// Deletes a key without sub-keys (ERROR_ACCESS_DENIED when it has some). An
// empty sub-key deletes the key itself.
LSTATUS RegDeleteKeyA(HKEY key, LPCSTR subKey);
LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey);
LSTATUS RegDeleteKeyExA(HKEY key, LPCSTR subKey, REGSAM access, DWORD reserved);
LSTATUS RegDeleteKeyExW(HKEY key, LPCWSTR subKey, REGSAM access, DWORD reserved);
// Deletes a key with everything below it; a null sub-key empties the key
// itself (its values and sub-keys) and keeps it.
LSTATUS RegDeleteTreeA(HKEY key, LPCSTR subKey);
LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey);

// Sub-keys are enumerated in name order (without regard to case). Name sizes
// are in characters: in, the buffer size with the terminator; out, the
// length without it.
LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameChars, LPDWORD reserved, LPSTR keyClass,
                      LPDWORD classChars, FILETIME* lastWriteTime);
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameChars, LPDWORD reserved, LPWSTR keyClass,
                      LPDWORD classChars, FILETIME* lastWriteTime);
LSTATUS RegQueryInfoKeyA(HKEY key, LPSTR keyClass, LPDWORD classChars, LPDWORD reserved, LPDWORD subKeys,
                         LPDWORD maxSubKeyLen, LPDWORD maxClassLen, LPDWORD values, LPDWORD maxValueNameLen,
                         LPDWORD maxValueLen, LPDWORD securityDescriptorBytes, FILETIME* lastWriteTime);
LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD classChars, LPDWORD reserved, LPDWORD subKeys,
                         LPDWORD maxSubKeyLen, LPDWORD maxClassLen, LPDWORD values, LPDWORD maxValueNameLen,
                         LPDWORD maxValueLen, LPDWORD securityDescriptorBytes, FILETIME* lastWriteTime);

// --- values ---------------------------------------------------------------
// A null or empty value name is the key's default value. Text values are kept
// as UTF-8 bytes exactly as written through the A functions; the W functions
// convert them from and to UTF-16, sizes counted in bytes of their own form.
// Values enumerate in the order they were first written.
LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD dataBytes);
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD dataBytes);
LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD dataBytes);
LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD dataBytes);
LSTATUS RegDeleteValueA(HKEY key, LPCSTR valueName);
LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName);
LSTATUS RegEnumValueA(HKEY key, DWORD index, LPSTR valueName, LPDWORD valueNameChars, LPDWORD reserved,
                      LPDWORD type, LPBYTE data, LPDWORD dataBytes);
LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD valueNameChars, LPDWORD reserved,
                      LPDWORD type, LPBYTE data, LPDWORD dataBytes);
// Reads a value of a sub-key with a type restriction (RRF_RT_*). Text values
// always come back terminated; REG_EXPAND_SZ is returned unexpanded (as if
// RRF_NOEXPAND were given: nothing in the suite relies on the expansion).
LSTATUS RegGetValueA(HKEY key, LPCSTR subKey, LPCSTR valueName, DWORD flags, LPDWORD type, void* data,
                     LPDWORD dataBytes);
LSTATUS RegGetValueW(HKEY key, LPCWSTR subKey, LPCWSTR valueName, DWORD flags, LPDWORD type, void* data,
                     LPDWORD dataBytes);
LSTATUS RegSetKeyValueA(HKEY key, LPCSTR subKey, LPCSTR valueName, DWORD type, const void* data, DWORD dataBytes);
LSTATUS RegSetKeyValueW(HKEY key, LPCWSTR subKey, LPCWSTR valueName, DWORD type, const void* data, DWORD dataBytes);

// --- change notification ------------------------------------------------
// Signals the event once, after the next change of the key's values
// (REG_NOTIFY_CHANGE_LAST_SET) or sub-key names (REG_NOTIFY_CHANGE_NAME),
// below it too when watchSubtree is set, also when the change comes from
// another process; also when the key is deleted or the handle is closed.
// Call again to watch the next change. The key needs KEY_NOTIFY. Without
// 'asynchronous' the call blocks until the change.
LSTATUS RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD notifyFilter, HANDLE event, BOOL asynchronous);

namespace q9registry {

// The file that holds a hive (HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE) now.
std::string HivePath(HKEY root);

// Changes by other processes reach the watches through a thread, a moment
// after the writer finished. This hands the changes the system has already
// reported to the watches on the calling thread, so that a caller who tests
// its event next sees every change finished before this call. Cheap when
// nothing changed (one non-blocking read).
void DeliverPendingChanges();

// A number that grows with every change that a process of this user makes to
// the hive of HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE (at the place the
// environment names now); null for other keys. Reading it costs one memory
// load, so a caller can test at every step whether to look for changes
// (DeliverPendingChanges) at all. It is bumped after the change is in place.
const std::atomic<std::uint64_t>* HiveChangeCounter(HKEY root);

}  // namespace q9registry
