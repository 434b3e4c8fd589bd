// Shared set-up of the digest, protection, address and XML tests: a private
// settings store and a private temporary folder per test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "registry/registry.h"

class PrivateFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/q9f4test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    savedTmp_ = base ? base : "";
    hadTmp_ = base != nullptr;
    ::setenv("Q9_REGISTRY_ROOT", root_.c_str(), 1);
    ::setenv("TMPDIR", root_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    ::unsetenv("Q9_REGISTRY_ROOT");
    if (hadTmp_) ::setenv("TMPDIR", savedTmp_.c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

  std::string PathOf(const std::string& name) const { return root_ + "/" + name; }

  void WriteFile(const std::string& name, const std::string& text) const {
    std::ofstream(PathOf(name), std::ios::binary) << text;
  }
  std::string ReadFile(const std::string& name) const {
    std::ifstream in(PathOf(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static void SetMachineValue(const char* key, const char* name, DWORD type, const void* data, DWORD size) {
    HKEY k;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(k, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(k);
  }

  std::string root_;

 private:
  std::string savedTmp_;
  bool hadTmp_ = false;
};
