// The private root every test program makes (private_world.cpp): each
// variable names a folder of it with its mode; this program started again
// without the root makes one of its own below its TMPDIR, which goes when it
// ends, killed too; started with the root it keeps it and leaves it in
// place; a test's changes to the variables do not reach the next test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "private_world.h"
#include "process/process.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "(unset)";
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? st.st_mode & 07777 : 0;
}

void PrintTheVariables() {
  for (const char* name : q9test::kPrivateWorldVariables) std::printf("%s=%s\n", name, Env(name).c_str());
  std::fflush(stdout);
}

// The lines NAME=value of a child's output, the last of each name.
std::map<std::string, std::string> Variables(const std::string& output) {
  std::map<std::string, std::string> values;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);)
    if (const std::size_t eq = line.find('='); eq != std::string::npos && line.find(' ') == std::string::npos)
      values[line.substr(0, eq)] = line.substr(eq + 1);
  return values;
}

// This program again with only the child tests given; without the root of
// this one (and with its TMPDIR set) when tmp is not empty.
std::vector<std::string> Child(const std::string& filter, const std::string& tmp) {
  std::vector<std::string> args{"/usr/bin/env"};
  if (!tmp.empty()) args.insert(args.end(), {"-u", q9test::kPrivateRootVariable, "TMPDIR=" + tmp});
  args.insert(args.end(), {fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                           "--gtest_filter=" + filter});
  return args;
}

q9proc::RunResult RunChild(const std::string& filter, const std::string& tmp) {
  q9proc::StartOptions o;
  o.captureOutput = true;
  return q9proc::Run(Child(filter, tmp), 60s, o);
}

// Run only as children of the tests below.
TEST(DISABLED_PrivateWorldChild, PrintsTheVariables) { PrintTheVariables(); }

TEST(DISABLED_PrivateWorldChild, PrintsThemAndWaitsToBeKilled) {
  PrintTheVariables();
  for (int i = 0; i < 600; ++i) std::this_thread::sleep_for(100ms);
}

TEST(DISABLED_PrivateWorldChild, ChangesThem) {
  ::setenv("HOME", "/nonexistent", 1);
  ::setenv("Q9_REGISTRY_ROOT", "/etc/q9", 1);
  ::unsetenv("TMPDIR");
  ::unsetenv("Q9_PROGRAM_FILES");
}

TEST(PrivateWorld, EveryVariableNamesAFolderOfTheRootWithItsMode) {
  const std::string root = Env(q9test::kPrivateRootVariable);
  ASSERT_EQ(Mode(root), 01777u) << root;
  const struct {
    const char* name;
    const char* below;
    mode_t mode;
  } cases[] = {
      {"TMPDIR", "", 01777},
      {"HOME", "/home", 0700},
      {"XDG_CONFIG_HOME", "/home/.config", 0700},
      {"XDG_DATA_HOME", "/home/.local/share", 0700},
      {"XDG_CACHE_HOME", "/home/.cache", 0700},
      {"XDG_STATE_HOME", "/home/.local/state", 0700},
      {"XDG_RUNTIME_DIR", "/run", 0700},
      {"Q9_REGISTRY_ROOT", "/registry", 0755},
      {"Q9_CERTSTORE_ROOT", "/certstores", 0755},
      {"Q9_COMMON_APPDATA", "/common", 0755},
      {"Q9_PROGRAM_FILES", "/programs", 0755},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Env(c.name), root + c.below) << c.name;
    EXPECT_EQ(Mode(root + c.below), c.mode) << c.name;
  }
  // A folder of its own first, the machine's standard ones (which GTK needs) after it.
  const std::string dirs = Env("XDG_DATA_DIRS");
  EXPECT_EQ(dirs.rfind(root + "/share:", 0), 0u) << dirs;
  EXPECT_NE(dirs.find(":/usr/share"), std::string::npos) << dirs;
  EXPECT_EQ(Mode(root + "/share"), 0755u);
}

TEST(PrivateWorld, AProgramWithoutTheRootMakesItsOwnWhichGoesWhenItEnds) {
  q9test::TempDir tmp;
  const q9proc::RunResult r = RunChild("DISABLED_PrivateWorldChild.PrintsTheVariables", tmp.path());
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const auto v = Variables(r.output);
  const std::string root = v.at(q9test::kPrivateRootVariable);
  EXPECT_EQ(fs::path(root).parent_path(), fs::path(tmp.path())) << root;
  EXPECT_NE(root, Env(q9test::kPrivateRootVariable));
  EXPECT_EQ(v.at("HOME"), root + "/home");
  EXPECT_EQ(v.at("TMPDIR"), root);
  EXPECT_TRUE(q9test::WaitUntil([&] { return !fs::exists(root); }, 30s)) << root;
}

TEST(PrivateWorld, TheRootOfAKilledProgramGoesToo) {
  q9test::TempDir tmp;
  q9proc::StartOptions o;
  o.captureOutput = true;
  q9proc::Process child;
  ASSERT_EQ(child.Start(Child("DISABLED_PrivateWorldChild.PrintsThemAndWaitsToBeKilled", tmp.path()), o), 0);
  std::string root;
  ASSERT_TRUE(q9test::WaitUntil(
      [&] {
        child.Wait(1ms);
        const auto v = Variables(child.Output());
        if (v.count("Q9_PROGRAM_FILES")) root = v.at(q9test::kPrivateRootVariable);
        return !root.empty();
      },
      30s))
      << child.Output();
  EXPECT_TRUE(fs::is_directory(root + "/home"));
  child.Signal(SIGKILL);
  EXPECT_EQ(child.Wait(30s), q9proc::WaitResult::Exited);
  EXPECT_TRUE(q9test::WaitUntil([&] { return !fs::exists(root); }, 30s)) << root;
}

TEST(PrivateWorld, AProgramStartedWithTheRootKeepsItAndLeavesItInPlace) {
  const q9proc::RunResult r = RunChild("DISABLED_PrivateWorldChild.PrintsTheVariables", "");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const auto v = Variables(r.output);
  for (const char* name : q9test::kPrivateWorldVariables) EXPECT_EQ(v.at(name), Env(name)) << name;
  // Its end leaves this program's root alone (a moment later too).
  const std::string root = Env(q9test::kPrivateRootVariable);
  EXPECT_FALSE(q9test::WaitUntil([&] { return !fs::is_directory(root + "/home"); }, 500ms));
}

TEST(PrivateWorld, ATestsChangesDoNotReachTheNextTest) {
  q9test::TempDir tmp;
  const q9proc::RunResult r = RunChild(
      "DISABLED_PrivateWorldChild.ChangesThem:DISABLED_PrivateWorldChild.PrintsThemAfter", tmp.path());
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const auto after = Variables(r.output);
  ASSERT_EQ(after.count("HOME"), 1u) << r.output;
  const std::string root = after.at(q9test::kPrivateRootVariable);
  EXPECT_EQ(after.at("HOME"), root + "/home");
  EXPECT_EQ(after.at("TMPDIR"), root);
  EXPECT_EQ(after.at("Q9_REGISTRY_ROOT"), root + "/registry");
  EXPECT_EQ(after.at("Q9_PROGRAM_FILES"), root + "/programs");
}

// Defined after ChangesThem, so that gtest runs it after it.
TEST(DISABLED_PrivateWorldChild, PrintsThemAfter) { PrintTheVariables(); }

}  // namespace
