// Runs the test tool q9probe of the build tree (Q9_BUILD_DIR, else the
// current folder) through the shell and collects its standard output.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace q9test {

// A word quoted for the shell.
inline std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The command is `prefix` (environment settings), the tool, the quoted
// arguments and `suffix` (redirections). Returns the standard output; *rc,
// when given, is the exit code, -1 when the tool did not start or end normally.
inline std::string RunProbe(const std::vector<std::string>& args, int* rc = nullptr, const std::string& prefix = {},
                            const std::string& suffix = {}) {
  const char* dir = std::getenv("Q9_BUILD_DIR");
  std::string cmd = prefix.empty() ? std::string() : prefix + " ";
  cmd += std::string(dir ? dir : ".") + "/tests/tools/q9probe/q9probe";
  for (const auto& a : args) cmd += " " + ShellQuote(a);
  if (!suffix.empty()) cmd += " " + suffix;
  std::string out;
  if (rc) *rc = -1;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  if (rc) *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// The same with a private temporary folder and settings root, removed afterwards.
inline std::string RunProbePrivate(const std::vector<std::string>& args, int* rc = nullptr) {
  char tmpl[] = "/tmp/q9probe_XXXXXX";
  const char* tmp = ::mkdtemp(tmpl);
  const std::string folder = tmp ? tmp : "/tmp";
  std::string out = RunProbe(args, rc, "TMPDIR=" + folder + " Q9_REGISTRY_ROOT=" + folder);
  std::error_code ec;
  if (tmp) std::filesystem::remove_all(tmp, ec);
  return out;
}

}  // namespace q9test
