// The installer session that custom actions run in: a handle over a table of
// named properties. The runner (q9msirun) opens a session with the
// properties it is given, calls one action with its handle and shows what the
// action set; the actions read their data and set their answers through the
// two property functions, as they would in the installer of the original
// system. Names are compared exactly (property names are case-sensitive).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "win/types.h"

using MSIHANDLE = unsigned long;

// Reads a property. A missing property reads as empty. *chars holds the room
// of the buffer in characters (with the terminator) and receives the length of
// the value (without it). ERROR_MORE_DATA when the value does not fit (as much
// as fits is copied, terminated; a room of 0 copies nothing), ERROR_SUCCESS
// when it did; with a null buffer the length alone is answered with
// ERROR_SUCCESS. ERROR_INVALID_HANDLE for a handle that is no open session,
// ERROR_INVALID_PARAMETER for a null name or a buffer without a size.
UINT MsiGetPropertyA(MSIHANDLE session, const char* name, char* value, DWORD* chars);
// Sets a property; a null or empty value removes it. ERROR_INVALID_HANDLE for
// a handle that is no open session, ERROR_INVALID_PARAMETER for a null or
// empty name.
UINT MsiSetPropertyA(MSIHANDLE session, const char* name, const char* value);

namespace q9msi {

using PropertyList = std::vector<std::pair<std::string, std::string>>;

// A session, open while the object lives. Handles are never reused, so the
// handle of a closed session stays invalid.
class Session {
 public:
  explicit Session(const PropertyList& properties = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  MSIHANDLE handle() const { return handle_; }
  // The value of a property now (empty when it is missing).
  std::string Get(const std::string& name) const;
  // The properties set through MsiSetPropertyA since the session opened, in
  // the order of their first setting, each with its value now (empty when it
  // was removed again).
  PropertyList Changes() const;

  struct Table;

 private:
  MSIHANDLE handle_;
  std::shared_ptr<Table> table_;
};

}  // namespace q9msi
