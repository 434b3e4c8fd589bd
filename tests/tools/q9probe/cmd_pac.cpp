// Commands over proxy auto-configuration: run a script, match a wildcard pattern.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "FnMatch.h"
#include "PACParser.h"
#include "m_log.h"
#include "probe.h"

namespace {

// Warnings of the script engine go to stderr, so a failure says why.
int ToStderr(const char* line) { return std::fputs(line, stderr); }

// q9probe pac SCRIPT URL HOST: the answer of the script file's FindProxyForURL.
int Pac(const q9probe::Args& args) {
  if (args.size() != 3) return q9probe::Fail(87, "usage: pac SCRIPT URL HOST");
  std::ifstream in(args[0], std::ios::binary);
  if (!in) return q9probe::Fail(2, "cannot read " + args[0]);
  std::ostringstream text;
  text << in.rdbuf();
  q9probe::ProbeLog log(31, ToStderr);
  std::unique_ptr<CPACParser, UReleaser<CPACParser>> parser(new CPACParser());
  if (!parser->InitializeScriptFrame()) return q9probe::Fail(-1, "Failed to initialize script");
  if (!parser->LoadScript(text.str().c_str())) return q9probe::Fail(-1, "Failed to load script");
  char* answer = nullptr;
  if (!parser->FindProxyForURL(args[1].c_str(), args[2].c_str(), &answer)) return q9probe::Fail(-1, "Proxy not found");
  std::printf("%s\n", answer);
  std::free(answer);
  return 0;
}

// q9probe fnmatch PATTERN TEXT FLAGS: 0 when the text matches, 1 otherwise.
int FnMatch(const q9probe::Args& args) {
  if (args.size() != 3) return q9probe::Fail(87, "usage: fnmatch PATTERN TEXT FLAGS");
  char* end = nullptr;
  long flags = std::strtol(args[2].c_str(), &end, 0);
  if (!end || *end || flags < 0) return q9probe::Fail(87, "FLAGS must be a number");
  std::printf("%d\n", q9::fnmatch(args[0].c_str(), args[1].c_str(), static_cast<int>(flags)));
  return 0;
}

}  // namespace

Q9PROBE_COMMAND("pac", "SCRIPT URL HOST", Pac);
Q9PROBE_COMMAND("fnmatch", "PATTERN TEXT FLAGS", FnMatch);
