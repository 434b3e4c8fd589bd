// Runs the test tools of the build tree (Q9_BUILD_DIR, else the current
// folder), q9probe above all, and other command lines through the shell.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace q9test {

// A word quoted for the shell.
inline std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The path of the test tool `name` (tests/tools/NAME/NAME) in the build tree.
inline std::string ToolPath(const std::string& name) {
  const char* dir = std::getenv("Q9_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/tests/tools/" + name + "/" + name;
}

// Runs a command line; its exit code, -1 when it did not start or end
// normally. *out, when given, receives the standard output (it is left as it
// is when the command did not start).
inline int RunCommand(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int status = ::pclose(p);
  if (out) *out = std::move(text);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The command is `prefix` (environment settings), q9probe, the quoted
// arguments and `suffix` (redirections). Returns the standard output; *rc,
// when given, is the exit code, -1 when the tool did not start or end normally.
inline std::string RunProbe(const std::vector<std::string>& args, int* rc = nullptr, const std::string& prefix = {},
                            const std::string& suffix = {}) {
  std::string cmd = prefix.empty() ? std::string() : prefix + " ";
  cmd += ToolPath("q9probe");
  for (const auto& a : args) cmd += " " + ShellQuote(a);
  if (!suffix.empty()) cmd += " " + suffix;
  std::string out;
  int code = RunCommand(cmd, &out);
  if (rc) *rc = code;
  return out;
}

// The same with a private temporary folder and settings root, removed afterwards.
inline std::string RunProbePrivate(const std::vector<std::string>& args, int* rc = nullptr) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "q9probe_XXXXXX").string();
  const char* tmp = ::mkdtemp(tmpl.data());
  // Without one, the tool has the folders of the test's own (never /tmp itself).
  const std::string folder = tmp ? tmp : "";
  std::string out = RunProbe(args, rc, tmp ? "TMPDIR=" + folder + " Q9_REGISTRY_ROOT=" + folder : std::string());
  std::error_code ec;
  if (tmp) std::filesystem::remove_all(tmp, ec);
  return out;
}

}  // namespace q9test
