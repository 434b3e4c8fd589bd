// The form of a URL that log lines and exception texts carry.
#include <string>
#include <string_view>

#include "Uri.h"

namespace {

// A parameter whose name holds one of these (in any case) carries a secret:
// session ids, codes and tokens of sign-on flows, passwords, keys, signatures.
constexpr std::string_view kSecretNames[] = {"token", "code", "state", "sess",   "sid",    "pass",  "pwd",
                                             "secret", "key", "sig",   "auth", "ticket", "saml", "assertion"};
constexpr std::string_view kMask = "***";

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The name as a server reads it: escapes decoded, "+" a blank, in lower case.
std::string NameForMatch(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    int hi, lo;
    if (c == '%' && i + 2 < name.size() && (hi = HexValue(name[i + 1])) >= 0 && (lo = HexValue(name[i + 2])) >= 0) {
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+') {
      c = ' ';
    }
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  }
  return out;
}

bool IsSecretName(std::string_view name) {
  std::string n = NameForMatch(name);
  for (std::string_view word : kSecretNames)
    if (n.find(word) != std::string::npos) return true;
  return false;
}

// "name=value" items separated by "&" or ";": the value of a secret's name
// becomes the mask (an empty value stays empty); everything else is kept.
void AppendMaskedItems(std::string& out, std::string_view items) {
  std::size_t pos = 0;
  for (;;) {
    std::size_t end = items.find_first_of("&;", pos);
    std::string_view item = items.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    std::size_t eq = item.find('=');
    if (eq != std::string_view::npos && eq + 1 < item.size() && IsSecretName(item.substr(0, eq))) {
      out.append(item.substr(0, eq + 1));
      out.append(kMask);
    } else {
      out.append(item);
    }
    if (end == std::string_view::npos) break;
    out.push_back(items[end]);
    pos = end + 1;
  }
}

bool IsHostChar(char c) {
  static constexpr std::string_view kOther = "-._~!$&'()*+,;=%";
  return IsAlpha(c) || IsDigit(c) || static_cast<unsigned char>(c) >= 0x80 || kOther.find(c) != std::string_view::npos;
}

// host, "host:port" or "[literal]:port", the port digits only (or empty).
bool IsHostPort(std::string_view text) {
  std::size_t portAt;
  if (!text.empty() && text[0] == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    for (char c : text.substr(1, close - 1))
      if (!IsAlpha(c) && !IsDigit(c) && c != ':' && c != '.' && c != '%' && c != '-' && c != '_' && c != '~')
        return false;
    portAt = close + 1;
    if (portAt < text.size() && text[portAt] != ':') return false;
  } else {
    portAt = text.find(':');
    if (portAt == std::string_view::npos) portAt = text.size();
    for (char c : text.substr(0, portAt))
      if (!IsHostChar(c)) return false;
  }
  if (portAt < text.size())
    for (char c : text.substr(portAt + 1))
      if (!IsDigit(c)) return false;
  return true;
}

// A text that is no URL keeps neither what could be a user name and password
// (everything from the start of its authority, else from its start, up to its
// last "@") nor a query or fragment.
std::string Unparsed(std::string_view text, std::size_t authority) {
  std::string out(text);
  std::size_t at = out.rfind('@');
  if (at != std::string::npos) {
    std::size_t from = authority <= at ? authority : 0;
    out.erase(from, at + 1 - from);
  }
  std::size_t extra = out.find_first_of("?#");
  if (extra != std::string::npos) out.erase(extra);
  return out;
}

std::string LoggableText(std::string_view text) {
  // The scheme, when the text starts with one: a letter, then letters, digits, "+", "-" or ".".
  static constexpr std::string_view kSchemeChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-.";
  std::size_t colon = !text.empty() && IsAlpha(text[0]) ? text.find_first_not_of(kSchemeChars) : 0;
  const bool hasScheme = colon != 0 && colon != std::string_view::npos && text[colon] == ':';
  std::size_t pos = hasScheme ? colon + 1 : 0;
  std::string out(text.substr(0, pos));
  if (text.compare(pos, 2, "//") == 0) {
    std::size_t end = text.find_first_of("/?#", pos + 2);
    if (end == std::string_view::npos) end = text.size();
    std::string_view authority = text.substr(pos + 2, end - pos - 2);
    std::size_t at = authority.rfind('@');
    std::string_view hostPort = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (!IsHostPort(hostPort)) return Unparsed(text, pos + 2);
    out += "//";
    out.append(hostPort);
    pos = end;
  } else if (hasScheme) {
    // "mailto:a@b", or "user:password@host" read as a scheme: no address of ours.
    return Unparsed(text, 0);
  } else {
    // A reference without scheme: "name@" in front of its first segment would
    // be a user's, and what follows it may be a URL of its own.
    std::size_t first = text.find_first_of("/?#");
    std::size_t at = text.substr(0, first).rfind('@');
    if (at != std::string_view::npos) return LoggableText(text.substr(at + 1));
  }
  std::size_t extra = text.find_first_of("?#", pos);
  out.append(text.substr(pos, extra == std::string_view::npos ? std::string_view::npos : extra - pos));
  if (extra == std::string_view::npos) return out;
  std::size_t hash = text.find('#', extra);
  if (text[extra] == '?') {
    out.push_back('?');
    AppendMaskedItems(out, text.substr(extra + 1, hash == std::string_view::npos ? std::string_view::npos
                                                                                : hash - extra - 1));
  }
  if (hash != std::string_view::npos) {
    out.push_back('#');
    AppendMaskedItems(out, text.substr(hash + 1));
  }
  return out;
}

}  // namespace

CString LoggableURL(const char* url) { return CString(LoggableText(url ? std::string_view(url) : std::string_view())); }
