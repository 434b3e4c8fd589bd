// The checks and text forms of the launch parameters shared by every launch.
#include <string>
#include <string_view>

#include "InputParams.h"
#include "UIPAddress.h"
#include "UVersion.h"
#include "Uri.h"
#include "m_exception.h"
#include "m_log.h"

namespace q9 {

namespace {

constexpr const char* kFill = "q9::InputParamsBase::fill";

CStringW Numbered(const char16_t* name, int k) { return CStringW(name) + Widen(SFormat("%d", k)); }

// A value of the relaunch form: a blank would end the launch text that the
// relaunched program reads, so it travels as its escape.
CStringW RelaunchValue(const CStringW& value) {
  CStringW v = value;
  v.Replace(u" ", u"%20");
  return v;
}

}  // namespace

// Pairs a package path with the component id it may carry, in the name=value form that UHashTableW
// reads. filterUpdates keeps an update only if both match a pair here.
CStringW BuiltInUpdateList() {
  return Widen(SFormat("/public/download/Fennory.cab=%s"
                       "&/public/download/2015/Dunmerrow.cab=Service:Halbrook Component Installer"
                       "&/public/download/Dunmerrow.cab=Service:Halbrook Component Installer"
                       "&/public/download/DovanelService.cab=Service:DovanelService"
                       "&/public/download/q9is.cab=Service:Q9InspectorService",
                       kInstallerControlClsid)) +
         u"&/public/download/zrxshost.cab=" + Widen(kKelphostControlClsid);
}

// The error names the parameter, so callers need no check of their own for an empty value.
CStringW InputParamsBase::getNonEmptyParam(const CStringW& name, const UHashTableW& table) const {
  CStringW value = table.getValueByName(name);
  if (value.IsEmpty())
    Q9_THROW(-1, "q9::InputParamsBase::getNonEmptyParam", Narrow(name + u" parameter is missing"));
  return value;
}

void InputParamsBase::fill(const CStringW& text, UHashTableW& table) {
  if (text.GetLength() > kMaxLaunchText)
    Q9_THROW(-1, kFill, "string with input parameters is too long (length)", SFormat("%d", text.GetLength()));
  // The last '?' starts the query, so in "a?b?server=h" only "server=h" is read.
  int mark = text.ReverseFind(u'?');
  if (mark < 0)
    Q9_THROW(-1, kFill, "string with input parameters is ill formatted", SFormat("%d", text.GetLength()));
  CStringW query = text.Mid(mark + 1);
  query.Trim();
  // Decoding comes before the table is loaded, so the checks below see the values in their decoded
  // form.
  table.loadNameValueList(UrlDecodeText(query));

  server = getNonEmptyParam(u"server", table);
  // The address reader stops at a NUL (an escaped %00), so a NUL would let
  // whatever follows it through unchecked.
  if (std::u16string_view(server.GetString(), server.GetLength()).find(u'\0') != std::u16string_view::npos ||
      HostAddressType::Parse(Narrow(server)) == HostAddressType::Invalid)
    Q9_THROW(-1, kFill, "server parameter is not valid", Narrow(server));

  CStringW portText = getNonEmptyParam(u"port", table);
  int ok = 0;
  port = toUINT16(portText, &ok);
  if (port == 0) Q9_THROW(-1, kFill, "port parameter is not valid", Narrow(portText));

  protocol = getNonEmptyParam(u"protocol", table);
  // Case does not matter here or in baseAddress, so "HTTP" is accepted and treated as http.
  if (protocol.CompareNoCase(u"http") != 0 && protocol.CompareNoCase(u"https") != 0)
    Q9_THROW(-1, kFill, "protocol parameter is not valid", Narrow(protocol));

  sid = getNonEmptyParam(u"sid", table);
  // The error carries only the last eight characters, which keeps the full session ID out of
  // messages and logs.
  if (!checkCharacterSet(sid, "[A-Za-z0-9]", 512))
    Q9_THROW(-1, kFill, "sid parameter is not valid", Narrow(LastEightChars(sid)));
  // The check above only sets an upper limit of 512; this one demands exactly 32 characters.
  if (sid.GetLength() != 32) Q9_THROW(-1, kFill, "sid parameter length is invalid", Narrow(LastEightChars(sid)));

  // Optional, as is the token: an empty value skips the check, and toString leaves it out.
  otc = table.getValueByName(u"otc");
  if (!otc.IsEmpty() && !checkCharacterSet(otc, "[A-Za-z0-9]", 512))
    Q9_THROW(-1, kFill, "otc parameter is not valid", Narrow(LastEightChars(otc)));
  token = table.getValueByName(u"token");
  if (!token.IsEmpty() && !checkCharacterSet(token, "[A-Za-z0-9]", 512))
    Q9_THROW(-1, kFill, "token parameter is not valid", Narrow(LastEightChars(token)));

  // Cleared so that a second fill replaces the entries and does not add to them.
  updates.clear();
  // Numbering starts at 0 and must have no gaps, as reading stops at the first missing id. With
  // id0, id1 and id3, two entries are read and id3 is passed over.
  for (int k = 0; k < kMaxUpdates; ++k) {
    CStringW idName = Numbered(u"id", k), versionName = Numbered(u"version", k), packageName = Numbered(u"package", k);
    if (!table.has(idName)) {
      // A package or version without its id is an error, not the end of the list. The package is
      // named first when both are there; with neither, the test below fails and the loop ends.
      const CStringW& orphan = table.has(packageName) ? packageName : versionName;
      if (table.has(orphan))
        Q9_THROW(-1, kFill,
                 Narrow(orphan + u" exist but id" + Widen(SFormat("%d", k)) + u" is mising (" + orphan + u" value)"),
                 Narrow(table.getValueByName(orphan)));
      break;
    }
    UpdateEntry entry;
    entry.id = getNonEmptyParam(idName, table);
    entry.version = getNonEmptyParam(versionName, table);
    entry.package = getNonEmptyParam(packageName, table);
    // Ids with blanks, such as "Service:Halbrook Component Installer", may arrive with '+' in
    // their place and must have blanks again before filterUpdates compares them.
    entry.id.Replace(u'+', u' ');
    if (!Version::isValid(entry.version))
      Q9_THROW(-1, kFill, Narrow(versionName + u" parameter is not valid"), Narrow(entry.version));
    if (!checkCharacterSet(entry.package, "[A-Za-z0-9_/.]", 128))
      Q9_THROW(-1, kFill, Narrow(packageName + u" parameter is not valid"), Narrow(entry.package));
    if (!checkCharacterSet(entry.id, "[{}:A-Za-z0-9_ -/]", 128))
      Q9_THROW(-1, kFill, Narrow(idName + u" parameter is not valid"), Narrow(entry.id));
    updates.push_back(entry);
  }
}

// Keeps the entries in order and drops one whose path is unknown or whose id differs from the
// listed value. That costs only the update; the launch goes on.
void InputParamsBase::filterUpdates(const CStringW& allowedList) {
  UHashTableW allowed(allowedList);
  std::vector<UpdateEntry> kept;
  for (const UpdateEntry& entry : updates) {
    int at = allowed.indexOf(entry.package);
    if (at >= 0 && allowed.getValue(at) == entry.id) {
      kept.push_back(entry);
      continue;
    }
    Q9LOG_WARN("q9::InputParamsBase::filterUpdates",
               "Update parameters does not match, an auto-update will not work for this component. Skip. (id, path, "
               "validation)",
               Narrow(entry.id), Narrow(entry.package), Narrow(allowed.toQueryString()));
  }
  updates.swap(kept);
}

// Serves two readers: with relaunch set, the text carries full secrets and escaped blanks for the
// new program; without it, secrets shrink to their last eight characters, fit for the log.
CStringW InputParamsBase::toString(char16_t separator, bool relaunch) const {
  CStringW out;
  auto add = [&](const CStringW& name, const CStringW& value) {
    // The separator goes only between pairs, so a caller that appends more has to put its own
    // first.
    if (!out.IsEmpty()) out += separator;
    out += name;
    out += u'=';
    out += relaunch ? RelaunchValue(value) : value;
  };
  auto secret = [&](const CStringW& value) { return relaunch ? value : LastEightChars(value); };
  add(u"server", server);
  add(u"protocol", protocol);
  add(u"port", Widen(SFormat("%u", static_cast<unsigned>(port))));
  add(u"sid", secret(sid));
  if (!otc.IsEmpty()) add(u"otc", secret(otc));
  if (!token.IsEmpty()) add(u"token", secret(token));
  for (std::size_t k = 0; k < updates.size(); ++k) {
    // Entries are numbered afresh from 0. If filterUpdates dropped the first of two, the second is
    // written as id0, and the gapless order that fill needs holds.
    int n = static_cast<int>(k);
    add(Numbered(u"id", n), updates[k].id);
    add(Numbered(u"version", n), updates[k].version);
    add(Numbered(u"package", n), updates[k].package);
  }
  return out;
}

CStringW InputParamsBase::baseAddress() const {
  // Whatever is not http becomes https; after fill, no third value can occur.
  std::int32_t service = protocol.CompareNoCase(u"http") == 0 ? kSchemeHttp : kSchemeHttps;
  return Widen(Uri(Narrow(server), service, port, CString()).ToString());
}

}  // namespace q9
