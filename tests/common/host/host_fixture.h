// A private settings store and temporary folder per test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "capture_log.h"
#include "m_registry.h"
#include "probe_run.h"

// Base for tests that touch files or settings. SetUp points the environment at a fresh folder and
// TearDown puts TMPDIR back, so tests in one process do not see each other's data.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    // Remembered before TMPDIR is overwritten below; an unset or empty variable counts as /tmp.
    base_ = base && *base ? base : "/tmp";
    std::string tmpl = base_ + "/q9hosttest.XXXXXX";
    // mkdtemp fills in the X characters in place, so dir_ is taken from tmpl after the call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directory(dir_ + "/reg");
    std::filesystem::create_directory(dir_ + "/tmp");
    ::setenv("Q9_REGISTRY_ROOT", (dir_ + "/reg").c_str(), 1);
    ::setenv("TMPDIR", (dir_ + "/tmp").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("Q9_REGISTRY_ROOT");
    ::setenv("TMPDIR", base_.c_str(), 1);
    std::error_code ec;
    // The error_code overload reports failure without throwing out of TearDown.
    std::filesystem::remove_all(dir_, ec);
  }

  // A missing file gives an empty string, just like an empty one.
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static void SetDword(HKEY root, const char* key, const char* name, DWORD v) {
    HKEY k;
    // A failed ASSERT leaves this helper, not the calling test.
    ASSERT_EQ(RegCreateKeyExA(root, key, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4), ERROR_SUCCESS);
    RegCloseKey(k);
  }
  static void SetRaw(HKEY root, const char* key, const char* name, DWORD type, const std::string& bytes) {
    HKEY k;
    ASSERT_EQ(RegCreateKeyExA(root, key, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(k, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                             static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }
  static void SetString(HKEY root, const char* key, const char* name, const std::string& text) {
    // REG_SZ data includes its terminator, so "ab" is stored as three bytes.
    SetRaw(root, key, name, REG_SZ, text + std::string(1, '\0'));
  }

  // Runs a command line; returns its exit code and its output (both streams).
  static int Run(const std::string& cmd, std::string* out = nullptr) { return q9test::RunCommand(cmd + " 2>&1", out); }

  static std::string Tool(const char* name) { return q9test::ToolPath(name); }

  std::string base_;
  std::string dir_;
};
