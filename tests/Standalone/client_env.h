// A private world for a client test: its own settings store, temporary folder
// and runtime folder (restored afterwards), and a log that keeps its lines.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture_log.h"
#include "registry/registry.h"
#include "temp_dir.h"

// Points six environment variables at one temporary folder before a test and restores them
// afterwards, while the static helpers write and read settings through the registry calls. A
// derived fixture that overrides SetUp must call this one before it stores settings, because the
// store's location is set here.
class ClientEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      // The value is copied before setenv can invalidate getenv's pointer, and had keeps an unset
      // variable apart from an empty one.
      saved_.push_back({name, v ? v : "", v != nullptr});
    }
    setenv("Q9_REGISTRY_ROOT", dir_.path().c_str(), 1);
    setenv("TMPDIR", dir_.path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    // The profiles, the cookie store and the machine's application data too.
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "Q9_COMMON_APPDATA"}) setenv(name, dir_.path().c_str(), 1);
  }
  void TearDown() override {
    for (const Saved& s : saved_) {
      if (s.had) setenv(s.name, s.value.c_str(), 1);
      else unsetenv(s.name);
    }
  }

  // A failed ASSERT leaves only this helper; the calling test runs on.
  static void SetValue(HKEY root, const char* key, const char* name, DWORD type, const void* data, DWORD size) {
    HKEY k;
    ASSERT_EQ(RegCreateKeyExA(root, key, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(k, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(k);
  }
  static void SetDword(HKEY root, const char* key, const char* name, DWORD value) {
    SetValue(root, key, name, REG_DWORD, &value, sizeof value);
  }
  static void SetText(HKEY root, const char* key, const char* name, const std::string& text) {
    // The size counts the terminating null, so "abc" is stored as 4 bytes.
    SetValue(root, key, name, REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1));
  }
  // The value, or -1 when it cannot be read.
  static long long ReadDword(HKEY root, const char* key, const char* name) {
    DWORD v = 0, size = sizeof v;
    // A value of another type also gives -1. The wider return type keeps a stored 4294967295
    // distinct from that.
    if (RegGetValueA(root, key, name, RRF_RT_REG_DWORD, nullptr, &v, &size) != ERROR_SUCCESS) return -1;
    return v;
  }

  // Matches part of any line captured so far, so a hit does not tell which call logged it.
  bool Logged(const std::string& text) const {
    return std::any_of(log_.lines.begin(), log_.lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  q9test::TempDir dir_;
  CaptureLog log_;

 private:
  static constexpr const char* kNames[] = {"Q9_REGISTRY_ROOT", "TMPDIR",        "XDG_RUNTIME_DIR",
                                           "XDG_CONFIG_HOME",  "XDG_DATA_HOME", "Q9_COMMON_APPDATA"};
  struct Saved {
    // Not owned: it points at a literal from kNames, which outlives the fixture.
    const char* name;
    std::string value;
    bool had;
  };
  std::vector<Saved> saved_;
};
