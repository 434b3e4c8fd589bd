// The resolver configuration file as the C library reads it (resolv.conf(5)):
// a line that begins with "search", "domain" or "nameserver" followed by a
// blank or a tab is that setting; a line that begins with ";" or "#" is a
// comment; every other line is kept as it is. Of several search or domain
// lines the last one counts, and whichever of the two comes last.
#pragma once

#include <string>
#include <vector>

namespace q9resolver {

struct ResolverConf {
  bool hasSearch = false;
  std::vector<std::string> search;  // of the last search line
  bool hasDomain = false;
  std::string domain;               // of the last domain line
  std::vector<std::string> nameServers;  // the valid addresses of the nameserver lines, in order
};

ResolverConf ReadResolverConf(const std::string& text);

// The text with one search line holding the domains (none: no search line),
// the other lines kept: it takes the place of the first search line, or when a
// domain line would come after it (or there was none), the place after the
// last domain line, or the end.
std::string WithSearch(const std::string& text, const std::vector<std::string>& domains);
// The text with one domain line (empty: none), at the place of the first
// domain line, or before the first search line, or at the end.
std::string WithDomain(const std::string& text, const std::string& domain);
// The text with one nameserver line per server, at the place of the first
// nameserver line, or at the end.
std::string WithNameServers(const std::string& text, const std::vector<std::string>& servers);

// The tokens of a value's text: split at commas, semicolons, blanks and tabs,
// empty ones dropped. False when a token holds a control character, which
// would break the file's lines.
bool SplitTokens(const std::string& text, std::vector<std::string>* tokens);

}  // namespace q9resolver
