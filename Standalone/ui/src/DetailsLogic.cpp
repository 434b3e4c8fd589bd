/*
 * Turns session state, tunnel parameters, server lists and notification markup into the texts and
 * rows that a details view shows. Tunnel data moves in two steps: a collector copies a name/value
 * array into a map, then BuildTunnelDetails looks fields up in that map and formats them, so the
 * formatting needs no COM objects. Fixed labels come from one table keyed by number. Nothing is
 * remembered between calls; results go out by value or through a reference parameter that is
 * emptied first.
 */
#include "DetailsLogic.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <limits>

#include "PropertyBagIfc.h"
#include "SessionClock.h"
#include "StandaloneDoc.h"
#include "ULastInfo.h"
#include "com/ccombstr.h"
#include "com/variant.h"
#include "win/codepage.h"

const char* DetailsString(unsigned id) {
  switch (id) {
    case 1169: return "Details";
    case 1171: return "Routing Table";
    case 1173: return "IP Configuration";
    case 1175: return "Miscellaneous";
    case 1192: return "None";
    case 2273: return "Build version. . . . . . : ";
    case 2274: return "API version. . . . . . . : ";
    case 2275: return "Version Information";
    case 2276: return "Server List";
    case 2277: return "Address. . . . . . . . . : ";
    case 2278: return "Alias. . . . . . . . . . : ";
    case 2279: return "DNS Suffix List for Internal Network Identification";
    case 2335: return "GZIP";
    case 2336: return "-bit";
    case 2347: return "Time";
    case 2348: return "Summary";
    case 2432: return "N/A";
    case 65001: return "Connecting...";
    case 65005: return "Disconnecting...";
    case 65052: return "Connected";
    case 65053: return "Disconnected";
    default: return "";
  }
}

// The identifier is kept for the established, logon and closing states only. Idle and logged-out
// sessions get a status without an identifier, and an unlisted state returns the structure as
// constructed. A null identifier counts as empty text.
SessionStatus SessionStatusFor(int state, const char* identifier) {
  SessionStatus s;
  const char* id = identifier ? identifier : "";
  switch (state) {
    case SESSION_ESTABLISHED:
      s.status = DetailsString(65052);
      s.sessionId = id;
      break;
    case SESSION_WEBLOGON:
      s.status = DetailsString(65001);
      s.sessionId = id;
      break;
    case SESSION_CLOSING:
      s.status = DetailsString(65005);
      s.sessionId = id;
      break;
    case SESSION_IDLE:
    case SESSION_LOGGED_OUT:
      s.status = DetailsString(65053);
      break;
    default:
      break;
  }
  return s;
}

// The alias is added only when there is one: "host" with alias "Office" gives "host (Office)", and
// with a null or empty alias just "host".
CString ServerText(const char* address, const char* alias) {
  CString text = address ? address : "";
  if (alias && *alias) text += SFormat(" (%s)", alias);
  return text;
}

// The map is emptied before anything can fail, so no values of an earlier call survive. A failure
// while reading entry i stops the loop but keeps the entries before it, so a caller may get a
// partial map.
void CollectTunnelParams(IUnknown* info, TunnelParams& params) {
  params.clear();
  if (!info) return;
  CComPtr<UPropertyArray> array;
  if (FAILED(info->QueryInterface(IID_UPropertyArray, reinterpret_cast<void**>(&array))) || !array) return;
  LONG length = 0;
  if (FAILED(array->get_Length(&length))) return;
  for (LONG i = 0; i < length; ++i) {
    CComBSTR name;
    if (FAILED(array->get_Name(i, &name))) return;
    CComVariant value;
    if (FAILED(array->get_Value(i, &value))) return;
    std::string text;
    CComVariant shown;
    // A value that cannot be converted to a string is still entered, with empty text, so one odd
    // value does not end the collection.
    if (SUCCEEDED(VariantChangeType(&shown, &value, 0, VT_BSTR)) && shown.vt == VT_BSTR && shown.bstrVal)
      text = WideToUtf8(shown.bstrVal);
    // A repeated name overwrites the earlier value, and a null name is stored under the empty key.
    params[name.m_str ? WideToUtf8(name.m_str) : std::string()] = text;
  }
}

// Only the first favorite is looked at. The map is cleared here as well, because the early returns
// come before CollectTunnelParams could do it.
void CollectFirstFavoriteParams(CStandaloneDoc* doc, TunnelParams& params) {
  params.clear();
  if (!doc || doc->m_favorites.empty()) return;
  const CFavoriteItem& first = doc->m_favorites.front();
  CComPtr<IUnknown> info;
  ULONG command = 0;
  if (!doc->GetFavoriteInfo(first.m_iType, first.m_strName, &info, &command) || !info) return;
  CollectTunnelParams(info, params);
}

namespace {

std::string Param(const TunnelParams& params, const char* name) {
  // Callers pass the bare name and the suffix is added here, so "TunnelPort" is looked up as
  // "TunnelPort_0_0". A missing entry and an empty one look the same to the caller.
  auto it = params.find(std::string(name) + "_0_0");
  return it == params.end() ? std::string() : it->second;
}

// The algorithm's name and, when known, its strength in bits.
CString WithStrength(const std::string& name, const std::string& bits, bool ignoreCase) {
  CString text = name.c_str();
  // "AES" with "256" gives "AES (256-bit)". The strength is dropped when it is empty, when the
  // name is empty or when the name says unknown; ignoreCase decides whether "Unknown" matches in
  // any letter case or only as "unknown".
  const bool unknown = ignoreCase ? strcasecmp(name.c_str(), "Unknown") == 0 : name == "unknown";
  if (!name.empty() && !unknown && !bits.empty())
    text += SFormat(" (%s%s)", bits.c_str(), DetailsString(2336));
  return text;
}

}  // namespace

TunnelFields BuildTunnelDetails(const TunnelParams& params) {
  TunnelFields f;
  f.ipv4 = Param(params, "X-VPN-client-IP").c_str();
  f.ipv6 = Param(params, "X-VPN-client-IPv6").c_str();
  const std::string proto = Param(params, "TunnelTransportProto");
  // Without a protocol the port is not shown either; "TLS" and "443" give "TLS/443".
  f.protocolPort = proto.empty() ? CString() : SFormat("%s/%s", proto.c_str(), Param(params, "TunnelPort").c_str());
  f.protocolVersion = WithStrength(Param(params, "TunnelTransportSecurityProto"),
                                   Param(params, "TunnelTransportSecurityProtoInt"), false);
  const std::string gzip = Param(params, "NegotiateGZIPCompression");
  // The two known words are translated to a label and a dash; any other value, the empty one
  // included, is shown as it came.
  f.compression = gzip == "Enabled" ? CString(DetailsString(2335)) : gzip == "Disabled" ? CString("-") : CString(gzip.c_str());
  // Only the exact word "Enabled" shows host and port. A missing parameter therefore reads as no
  // proxy.
  f.proxy = Param(params, "ProxyConnection") == "Enabled"
                ? SFormat("%s/%s", Param(params, "TunnelHost").c_str(), Param(params, "TunnelPort").c_str())
                : CString(DetailsString(1192));
  f.keyExchange = WithStrength(Param(params, "TunnelTransportSecurityExchAlgo"),
                               Param(params, "TunnelTransportSecurityExchStrengthInt"), false);
  f.cipher = WithStrength(Param(params, "TunnelTransportSecurityCipherAlgo"),
                          Param(params, "TunnelTransportSecurityCipherStrengthInt"), false);
  f.hash = WithStrength(Param(params, "TunnelTransportSecurityHashAlgo"),
                        Param(params, "TunnelTransportSecurityHashStrengthInt"), true);
  return f;
}

// Level 31 is the last one that selects the standard button; 32 and above select the extended one.
int LoggingRadioForLevel(int level) { return level <= 31 ? IDC_STANDARD_LOGGING : IDC_EXTENDED_LOGGING; }

// Both texts stay as constructed unless the session is established and the VPN favorite is
// connected and not reconnecting, so no times are shown for a tunnel that is not up.
IdleTexts ComputeIdleTexts(CStandaloneDoc* doc, bool sessionChecksEnabled) {
  IdleTexts t;
  if (!doc || doc->m_favorites.empty() || doc->State() != SESSION_ESTABLISHED) return t;
  const CFavoriteItem* vpn = doc->GetVPNFavorite(false);
  if (!vpn || vpn->m_iState != FAV_CONNECTED || (vpn->m_dwFlags & ITEM_FLAG_RECONNECTING)) return t;
  const std::int64_t timeout = doc->m_session.m_llInactivityTimeout;
  const std::int64_t left = doc->m_session.m_llTimeoutLeft;
  if (timeout > 0) t.timeout = FormatTimeSpan(timeout);
  // The order of the tests matters: with session checks off the idle text is N/A even if there is
  // no timeout. Otherwise idle time is the timeout minus what is left, so 600 with 450 left gives
  // 150. If more is left than the timeout, the result is held at 0, and the largest 64-bit value
  // is not used in the subtraction at all.
  if (!sessionChecksEnabled)
    t.idle = DetailsString(2432);
  else if (timeout > 0 && left != std::numeric_limits<std::int64_t>::max())
    t.idle = FormatTimeSpan(std::max<std::int64_t>(0, timeout - left));
  return t;
}

// The server heading is written even for an empty list, while the DNS heading appears only with at
// least one suffix. Null version texts leave their label with nothing after it.
CString BuildMiscDetailsText(const char* buildVersion, const char* apiVersion, const ULastInfoList& servers,
                             const std::vector<CString>& dnsSuffixes) {
  CString t;
  t += "\n";
  t += DetailsString(2275);
  t += "\n\n\t";
  t += DetailsString(2273);
  t += buildVersion ? buildVersion : "";
  t += "\n\t";
  t += DetailsString(2274);
  t += apiVersion ? apiVersion : "";
  t += "\n\n\n";
  t += DetailsString(2276);
  t += "\n\n";
  for (const ULastInfo& entry : servers) {
    t += "\t";
    t += DetailsString(2277);
    t += entry.m_strServer;
    t += "\n\t";
    t += DetailsString(2278);
    t += entry.m_strAlias;
    t += "\n\n";
  }
  if (!dnsSuffixes.empty()) {
    t += "\n";
    t += DetailsString(2279);
    t += "\n\n";
    for (const CString& suffix : dnsSuffixes) {
      t += "\t";
      t += suffix;
      t += "\n";
    }
  }
  return t;
}

namespace {

// Unicode code points of UTF-8 text (bytes that do not continue a sequence).
long CodePoints(const std::string& text) {
  long n = 0;
  // The top two bits of a continuation byte are 10, so the bytes C3 A9 of one accented letter
  // count as 1.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

// Each complete link is replaced by its label, and its address is recorded with the label's place
// in the returned text. The places are code points, not bytes, with the end exclusive: "See "
// followed by a link labelled "here" gives the range 4 to 8. Tag names are matched in upper case
// only.
CString FormatNotificationText(const char* text, std::vector<NotificationLink>& links) {
  links.clear();
  const std::string in = text ? text : "";
  std::string out;
  long shown = 0;  // code points in 'out'
  auto append = [&out, &shown](const std::string& part) {
    out += part;
    shown += CodePoints(part);
  };
  // p is the first input byte not yet handled. Every branch for an incomplete tag moves it past
  // that tag's start, so the loop ends on malformed input too, and what follows p is still treated
  // as text.
  std::size_t p = 0;
  for (;;) {
    std::size_t tag = in.find("<URL", p);
    if (tag == std::string::npos) {
      append(in.substr(p));
      break;
    }
    append(in.substr(p, tag - p));
    p = tag + 4;
    std::size_t href = in.find("HREF=\"", p);
    if (href == std::string::npos) continue;
    p = href + 6;
    std::size_t quote = in.find('"', p);
    if (quote == std::string::npos) continue;
    const std::string address = in.substr(p, quote - p);
    std::size_t close = in.find('>', quote + 1);
    if (close == std::string::npos) {
      p = quote;
      continue;
    }
    const std::size_t labelStart = close + 1;
    std::size_t endTag = in.find("</URL>", labelStart);
    if (endTag == std::string::npos) {
      p = labelStart;
      continue;
    }
    const std::string label = in.substr(labelStart, endTag - labelStart);
    const long length = CodePoints(label);
    // The range must be taken before the label is appended, because append moves shown forward.
    links.push_back({address.c_str(), shown, shown + length});
    append(label);
    p = endTag + 6;
  }
  return out.c_str();
}

bool IsOpenableLink(const char* address) {
  if (!address) return false;
  for (const char* scheme : {"http://", "https://", "ftp://"})
    if (strncasecmp(address, scheme, std::strlen(scheme)) == 0) return true;
  return false;
}

CString FormatNotificationTime(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (!localtime_r(&t, &local)) return CString();
  char buffer[256];
  std::size_t n = std::strftime(buffer, sizeof buffer, "%c", &local);
  // strftime returns 0 when the text does not fit and then leaves the buffer's contents undefined,
  // so the buffer is used only for a nonzero count.
  return n ? CString(buffer) : CString();
}

// Entries with any flag set are left out and the others keep their order. Types 0 and 1 have their
// own image; every other type shares image 2.
std::vector<NotificationRow> BuildNotificationRows(const std::vector<NotificationInfo>& list) {
  std::vector<NotificationRow> rows;
  for (const NotificationInfo& n : list) {
    if (n.flags != 0) continue;
    NotificationRow row;
    row.time = FormatNotificationTime(n.displayTime);
    row.image = n.type == 0 ? 0 : n.type == 1 ? 1 : 2;
    row.id = n.id;
    row.title = n.title;
    rows.push_back(row);
  }
  return rows;
}
