/*
 * Parses and edits the text of a resolver configuration file, with no disk access of its own.
 * Split cuts the text into lines tagged by kind, ReadResolverConf folds them into settings, and
 * the three With functions remove the lines of one kind, insert new ones and Join the result, so
 * lines of other kinds come back unchanged. Line order carries meaning, because the later of
 * search and domain counts, and the insertion points are chosen by it. No state outlives a call.
 */
#include "resolver/resolv_conf.h"

#include <arpa/inet.h>

#include <cstddef>

namespace q9resolver {

namespace {

enum class Kind { kOther, kSearch, kDomain, kNameServer };

struct Line {
  std::string text;  // without its line end
  Kind kind;
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// An IPv4 address, or an IPv6 address with an optional "%" and scope.
bool IsAddress(const std::string& text) {
  // 16 bytes hold the larger of the two results; only the success of the conversion is used.
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return true;
  std::string host = text.substr(0, text.find('%'));
  return !host.empty() && inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The keyword must start in the first column and be followed by a blank, so an indented line or a
// bare "search" is kOther, and edits leave it alone.
Kind KindOf(const std::string& line) {
  auto is = [&](const char* word, std::size_t n) {
    return line.size() > n && line.compare(0, n, word) == 0 && IsBlank(line[n]);
  };
  if (is("search", 6)) return Kind::kSearch;
  if (is("domain", 6)) return Kind::kDomain;
  if (is("nameserver", 10)) return Kind::kNameServer;
  return Kind::kOther;
}

std::vector<std::string> Words(const std::string& line, std::size_t from) {
  std::vector<std::string> words;
  std::size_t i = from;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

struct Parsed {
  std::vector<Line> lines;
  // False only when the last line lacks a line break. Empty text keeps true, so a line inserted
  // into it gets one.
  bool finalNewline = true;
};

Parsed Split(const std::string& text) {
  Parsed p;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      p.finalNewline = false;
      end = text.size();
    }
    std::string line = text.substr(start, end - start);
    p.lines.push_back({line, KindOf(line)});
    start = end + 1;
  }
  return p;
}

std::string Join(const Parsed& p) {
  std::string out;
  for (std::size_t i = 0; i < p.lines.size(); ++i) {
    out += p.lines[i].text;
    if (i + 1 < p.lines.size() || p.finalNewline) out += '\n';
  }
  return out;
}

std::string Joined(const char* keyword, const std::vector<std::string>& words) {
  std::string line = keyword;
  for (const auto& w : words) line += " " + w;
  return line;
}

// Removes the lines of a kind; the position of the first one, or npos.
std::size_t RemoveAll(Parsed& p, Kind kind) {
  // The line before a removed last line ended with a line break of its own.
  if (!p.lines.empty() && p.lines.back().kind == kind) p.finalNewline = true;
  // Counted in kept lines, so it fits the list after the removal: for other, search, other, search
  // it is 1, and two lines stay.
  std::size_t first = std::string::npos;
  std::vector<Line> kept;
  for (auto& l : p.lines) {
    if (l.kind == kind) {
      if (first == std::string::npos) first = kept.size();
      continue;
    }
    kept.push_back(std::move(l));
  }
  p.lines = std::move(kept);
  return first;
}

std::size_t LastOf(const Parsed& p, Kind kind) {
  std::size_t last = std::string::npos;
  for (std::size_t i = 0; i < p.lines.size(); ++i)
    if (p.lines[i].kind == kind) last = i;
  return last;
}

void Insert(Parsed& p, std::size_t at, Line line) {
  if (at > p.lines.size()) at = p.lines.size();
  // The new line becomes the last one and ends with a line break, even if the old last line had
  // none.
  if (at == p.lines.size() && !p.finalNewline && !p.lines.empty()) p.finalNewline = true;
  p.lines.insert(p.lines.begin() + static_cast<long>(at), std::move(line));
}

}  // namespace

ResolverConf ReadResolverConf(const std::string& text) {
  ResolverConf conf;
  for (const auto& line : Split(text).lines) {
    switch (line.kind) {
      case Kind::kSearch: {
        std::vector<std::string> w = Words(line.text, 6);
        if (w.empty()) break;  // a search line without names sets nothing
        conf.hasSearch = true;
        conf.search = std::move(w);
        conf.hasDomain = false;  // whichever comes last counts
        conf.domain.clear();
        break;
      }
      case Kind::kDomain: {
        std::vector<std::string> w = Words(line.text, 6);
        if (w.empty()) break;
        conf.hasDomain = true;
        conf.domain = w[0];
        conf.hasSearch = false;
        conf.search.clear();
        break;
      }
      case Kind::kNameServer: {
        // The first word; one that is no address is skipped, as the C library does.
        std::vector<std::string> w = Words(line.text, 10);
        if (!w.empty() && IsAddress(w[0])) conf.nameServers.push_back(w[0]);
        break;
      }
      case Kind::kOther:
        break;
    }
  }
  return conf;
}

// The new line takes the place of the first removed one, but goes behind the last domain line if
// that came later, since that domain would override it. For "domain a", "search b", "domain c" the
// removal gives at 1 and lastDomain is 1, so the search line lands at 2. An empty list only
// removes.
std::string WithSearch(const std::string& text, const std::vector<std::string>& domains) {
  Parsed p = Split(text);
  std::size_t at = RemoveAll(p, Kind::kSearch);
  if (domains.empty()) return Join(p);
  std::size_t lastDomain = LastOf(p, Kind::kDomain);
  if (lastDomain != std::string::npos && (at == std::string::npos || lastDomain >= at)) at = lastDomain + 1;
  if (at == std::string::npos) at = p.lines.size();
  Insert(p, at, {Joined("search", domains), Kind::kSearch});
  return Join(p);
}

std::string WithDomain(const std::string& text, const std::string& domain) {
  Parsed p = Split(text);
  std::size_t at = RemoveAll(p, Kind::kDomain);
  if (domain.empty()) return Join(p);
  if (at == std::string::npos) {
    // With no domain line to replace, the new one goes before the first search line, so the search
    // list still comes later and keeps counting.
    for (std::size_t i = 0; i < p.lines.size() && at == std::string::npos; ++i)
      if (p.lines[i].kind == Kind::kSearch) at = i;
  }
  if (at == std::string::npos) at = p.lines.size();
  Insert(p, at, {Joined("domain", {domain}), Kind::kDomain});
  return Join(p);
}

std::string WithNameServers(const std::string& text, const std::vector<std::string>& servers) {
  Parsed p = Split(text);
  std::size_t at = RemoveAll(p, Kind::kNameServer);
  if (at == std::string::npos) at = p.lines.size();
  // Adding i keeps the caller's order; one fixed position would reverse the servers.
  for (std::size_t i = 0; i < servers.size(); ++i)
    Insert(p, at + i, {Joined("nameserver", {servers[i]}), Kind::kNameServer});
  return Join(p);
}

// Runs of separators give no empty tokens: "a, b;" yields a and b. On false the list holds the
// tokens completed before the control character.
bool SplitTokens(const std::string& text, std::vector<std::string>* tokens) {
  tokens->clear();
  std::string current;
  for (char c : text) {
    if (c == ',' || c == ';' || c == ' ' || c == '\t') {
      if (!current.empty()) tokens->push_back(current);
      current.clear();
      continue;
    }
    // A line break let through here would split the written line in two. The cast keeps UTF-8
    // bytes, negative where char is signed, from counting as below 0x20.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    current += c;
  }
  if (!current.empty()) tokens->push_back(current);
  return true;
}

}  // namespace q9resolver
