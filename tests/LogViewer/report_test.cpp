// The diagnostics report's command: where the tool is found, the switches,
// and a report path that arrives whole at the tool (the uninstaller's stand-in).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "DiagnosticsReport.h"
#include "m_registry.h"
#include "temp_dir.h"

namespace {

// Checks how the report tool is located, which arguments it is given and what starting it returns.
// Each test makes an Env first, which points the registry at a fresh temporary folder, so the
// lookup finds just what that test has registered. The started tool is observed from outside: it
// writes its arguments to a file, and WaitForArgs polls for that file.
struct Env {
  q9test::TempDir dir;
  // A std::string must not be built from a null pointer, so an unset PATH becomes empty.
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  Env() {
    ::mkdir((dir / "reg").c_str(), 0700);
    ::setenv("Q9_REGISTRY_ROOT", (dir / "reg").c_str(), 1);
  }
  ~Env() { ::setenv("PATH", oldPath.c_str(), 1); }
};

std::vector<std::string> WaitForArgs(const std::string& file) {
  // Waits at most 2000 times 5 ms, about 10 seconds. If the file does not appear, the result is an
  // empty list and the comparison in the test fails.
  for (int i = 0; i < 2000 && ::access(file.c_str(), R_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST(DiagnosticsReport, TheToolBesideTheInstallerControlElseByName) {
  Env env;
  EXPECT_EQ(q9logview::FindUninstallerPath(), "q9unistall");
  std::string key = std::string("Software\\Classes\\CLSID\\") + q9logview::kInstallerControlClsid + "\\InprocServer32";
  // The null name writes the key's default value. The library's file name is then exchanged for
  // the tool's and its folder kept, blank included.
  ASSERT_EQ(AddRegistryStringValueA(HKEY_LOCAL_MACHINE, key.c_str(), nullptr, "/opt/q9 suite/lib/libinstall.so"), 0);
  EXPECT_EQ(q9logview::FindUninstallerPath(), "/opt/q9 suite/lib/q9unistall");
  EXPECT_EQ(q9logview::BuildReportCommand("/x/q9unistall", "/r/a b.html"),
            (std::vector<std::string>{"/x/q9unistall", "/report", "/gz", "/html", "/full", "/verbose", "/r/a b.html"}));
}

TEST(DiagnosticsReport, TheToolGetsThePathWithABlankAsOneArgument) {
  Env env;
  std::string standins = std::string(std::getenv("Q9_BUILD_DIR")) + "/tests/standins/uninstaller";
  std::string args = env.dir / "args.txt";
  ::setenv("Q9_STANDIN_ARGS", args.c_str(), 1);
  // Found by name on the search path.
  ::setenv("PATH", (standins + ":" + env.oldPath).c_str(), 1);
  // A shell would split this at the blank and the semicolon and run the part in brackets; the path
  // must arrive unchanged as one argument.
  std::string report = env.dir / "my report; $(touch x).html";
  EXPECT_EQ(q9logview::StartDiagnosticsReport(report), 0u);
  EXPECT_EQ(WaitForArgs(args), (std::vector<std::string>{"/report", "/gz", "/html", "/full", "/verbose", report}));
  // Missing: the system's error number, for the error box.
  ::setenv("PATH", (env.dir / "empty").c_str(), 1);
  // PATH now names a folder that was not created, so the search by name fails.
  EXPECT_EQ(q9logview::StartDiagnosticsReport(report), 2u);  // ERROR_FILE_NOT_FOUND
}

}  // namespace
