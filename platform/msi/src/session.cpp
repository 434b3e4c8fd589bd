/*
 * Keeps each session's properties in a table that the Session object and the handle functions
 * share. The constructor fills the table and only then registers it under a new handle; the
 * destructor takes the handle away. The Msi functions find the table by handle, then work under
 * its own lock.
 */
#include "msi/session.h"

#include <cstring>
#include <map>
#include <mutex>

namespace q9msi {

struct Session::Table {
  mutable std::mutex lock;
  std::map<std::string, std::string> values;
  std::vector<std::string> changed;  // names in the order of their first setting
};

namespace {

std::mutex g_lock;
// Raised before use, so the first handle is 1 and 0 is never a session.
MSIHANDLE g_next = 0;
std::map<MSIHANDLE, std::shared_ptr<Session::Table>>& Sessions() {
  static auto* sessions = new std::map<MSIHANDLE, std::shared_ptr<Session::Table>>();
  return *sessions;
}

// Returns a share in the table, so a call already under way can finish while the session closes.
std::shared_ptr<Session::Table> Find(MSIHANDLE handle) {
  std::lock_guard<std::mutex> g(g_lock);
  auto it = Sessions().find(handle);
  return it == Sessions().end() ? nullptr : it->second;
}

}  // namespace

Session::Session(const PropertyList& properties) : table_(std::make_shared<Table>()) {
  for (const auto& [name, value] : properties)
    if (!name.empty()) {
      // A later empty entry removes an earlier one of the same name. Opening values are not noted
      // as changes.
      if (value.empty()) table_->values.erase(name);
      else table_->values[name] = value;
    }
  std::lock_guard<std::mutex> g(g_lock);
  handle_ = ++g_next;
  Sessions()[handle_] = table_;
}

Session::~Session() {
  std::lock_guard<std::mutex> g(g_lock);
  Sessions().erase(handle_);
}

std::string Session::Get(const std::string& name) const {
  std::lock_guard<std::mutex> g(table_->lock);
  auto it = table_->values.find(name);
  return it == table_->values.end() ? std::string() : it->second;
}

PropertyList Session::Changes() const {
  std::lock_guard<std::mutex> g(table_->lock);
  PropertyList out;
  for (const std::string& name : table_->changed) {
    auto it = table_->values.find(name);
    out.emplace_back(name, it == table_->values.end() ? std::string() : it->second);
  }
  return out;
}

}  // namespace q9msi

UINT MsiGetPropertyA(MSIHANDLE session, const char* name, char* value, DWORD* chars) {
  auto table = q9msi::Find(session);
  if (!table) return ERROR_INVALID_HANDLE;
  if (!name || (value && !chars)) return ERROR_INVALID_PARAMETER;
  std::string text;
  {
    std::lock_guard<std::mutex> g(table->lock);
    auto it = table->values.find(name);
    if (it != table->values.end()) text = it->second;
  }
  const auto length = static_cast<DWORD>(text.size());
  if (!value) {
    if (chars) *chars = length;
    return ERROR_SUCCESS;
  }
  // The room must be read before the length overwrites it.
  const DWORD room = *chars;
  *chars = length;
  // Strictly less, to leave space for the terminator: "hello" fits a room of 6, while a room of 5
  // gets "hell", length 5 and ERROR_MORE_DATA.
  if (length < room) {
    std::memcpy(value, text.data(), length);
    value[length] = '\0';
    return ERROR_SUCCESS;
  }
  if (room > 0) {
    std::memcpy(value, text.data(), room - 1);
    value[room - 1] = '\0';
  }
  return ERROR_MORE_DATA;
}

UINT MsiSetPropertyA(MSIHANDLE session, const char* name, const char* value) {
  auto table = q9msi::Find(session);
  if (!table) return ERROR_INVALID_HANDLE;
  if (!name || !*name) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> g(table->lock);
  if (value && *value) table->values[name] = value;
  else table->values.erase(name);
  bool seen = false;
  for (const std::string& n : table->changed) seen = seen || n == name;
  // A removal is noted too, even of a property that was missing.
  if (!seen) table->changed.emplace_back(name);
  return ERROR_SUCCESS;
}
