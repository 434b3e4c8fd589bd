// A private settings store per test: Q9_REGISTRY_ROOT points at a fresh
// temporary folder that is removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "probe_run.h"
#include "registry/registry.h"

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/q9regtest.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    ::setenv("Q9_REGISTRY_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(root_, ec);
    ::unsetenv("Q9_REGISTRY_ROOT");
  }

  std::string HiveText(const char* hive = "HKEY_CURRENT_USER") const {
    std::ifstream in(root_ + "/" + hive + ".reg");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  void WriteHive(const std::string& text, const char* hive = "HKEY_CURRENT_USER") const {
    // Replaced like the store does it, so the change is seen as a new file.
    std::string tmp = root_ + "/.hand-written";
    std::ofstream(tmp) << text;
    std::filesystem::rename(tmp, root_ + "/" + hive + ".reg");
  }

  static void SetString(HKEY root, const char* key, const char* name, const std::string& text) {
    HKEY k;
    ASSERT_EQ(RegCreateKeyExA(root, key, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>(text.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }

  static void SetDword(HKEY root, const char* key, const char* name, DWORD v) {
    HKEY k;
    ASSERT_EQ(RegCreateKeyExA(root, key, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4), ERROR_SUCCESS);
    RegCloseKey(k);
  }

  // The text of a string value, or "<error N>".
  static std::string GetString(HKEY root, const char* key, const char* name) {
    HKEY k;
    LONG rc = RegOpenKeyExA(root, key, 0, KEY_READ, &k);
    if (rc != ERROR_SUCCESS) return "<error " + std::to_string(rc) + ">";
    char buf[4096];
    DWORD size = sizeof buf, type = 0;
    rc = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(k);
    if (rc != ERROR_SUCCESS) return "<error " + std::to_string(rc) + ">";
    return std::string(buf, size && buf[size - 1] == 0 ? size - 1 : size);
  }

  // Runs a program of the build with arguments; returns its exit code and output.
  static int Run(const std::string& cmd, std::string* out = nullptr) { return q9test::RunCommand(cmd + " 2>&1", out); }

  static std::string Q9reg() { return q9test::ToolPath("q9reg"); }

  std::string root_;
};
