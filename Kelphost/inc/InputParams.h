// The launch parameters of the browser-launched host: the query of a q9-vpn
// address turned into checked values (gateway, session, one-time code, launch
// token, the components to keep up to date, the network-access resource), and
// written back as text in a log form (session identifier, code and token shown
// by their last eight characters) and a relaunch form (whole values).
//
// Only the part after the last "?" is read; escapes are decoded before the
// split into items, each escape giving the one character of its value. Every
// check is strict: a failure throws UException and no object exists.
#pragma once

#include <cstdint>
#include <vector>

#include "m_strings.h"
#include "m_wide.h"

namespace q9 {

// The session identifier that asks for the exchange of the one-time code.
inline constexpr const char16_t* kPlaceholderSid = u"nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn";
// The longest launch text read.
constexpr int kMaxLaunchText = 10240;
// At most this many components to update (entries 0 to 9).
constexpr int kMaxUpdates = 10;

// Class identifiers shared with the browser-hosted control and the launch-time update.
inline constexpr const char* kInstallerControlClsid = "{6D3A4F2B-9C1E-4B7A-8E55-2F0C7D19A8B3}";
inline constexpr const char* kKelphostControlClsid = "{309D6B79-965E-4A32-9AE4-45508201E2BD}";

// The components a launch may update: package path = component identifier, "&"-separated.
CStringW BuiltInUpdateList();

struct UpdateEntry {
  CStringW id;
  CStringW version;
  CStringW package;
};

class InputParamsBase {
 public:
  virtual ~InputParamsBase() = default;

  // Reads and checks the text into the fields (the table receives the query's items).
  virtual void fill(const CStringW& text, UHashTableW& table);
  // The value of the name; throws "<name> parameter is missing" when absent or empty.
  CStringW getNonEmptyParam(const CStringW& name, const UHashTableW& table) const;
  // Keeps the update entries whose package path (letter case aside) the
  // allowed list names with exactly the entry's identifier; drops the others
  // with a warning line.
  void filterUpdates(const CStringW& allowedList);
  // The pairs joined by the separator. The log form shows the session
  // identifier, the code and the token by their last eight characters; the
  // relaunch form shows them whole and writes a blank inside a value as "%20".
  virtual CStringW toString(char16_t separator, bool relaunch) const;
  // The gateway's base address: scheme "://" host (bracketed when IPv6) and
  // ":port" unless it is the scheme's default; no trailing slash.
  CStringW baseAddress() const;

  CStringW server;
  std::uint16_t port = 0;
  CStringW protocol;
  CStringW sid;
  CStringW token;
  CStringW otc;
  std::vector<UpdateEntry> updates;
};

namespace NAContainer {

class InputParams : public InputParamsBase {
 public:
  InputParams() = default;
  // Filled from a launch text, then the update list filtered by the built-in list.
  explicit InputParams(const CStringW& launchText);

  void fill(const CStringW& text, UHashTableW& table) override;
  CStringW toString(char16_t separator, bool relaunch) const override;

  CStringW resourcename;
  CStringW resourcetype;
};

}  // namespace NAContainer
}  // namespace q9
