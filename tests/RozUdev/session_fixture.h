// A session object made in this program, with private settings and a private
// temporary folder (the shared log lives there).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "ZadEzorirEx.h"
#include "capture_log.h"
#include "registry/registry.h"
#include "temp_dir.h"
#include "win/codepage.h"

class SessionTest : public ::testing::Test {
 protected:
  // Both variables must be set before the object is created, so that from its first access it uses
  // the private folder for registry and log.
  void SetUp() override {
    ::setenv("Q9_REGISTRY_ROOT", dir_.path().c_str(), 1);
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
    ASSERT_EQ(q9com::CreateObject<CZadEzorirEx>(nullptr, IID_IZadEzorirExWithOAuthLogin,
                                               reinterpret_cast<void**>(&api_)),
              S_OK);
    // A borrowed pointer to the object that api_ keeps alive; it must not be used after api_ is
    // released.
    self_ = dynamic_cast<CZadEzorirEx*>(api_.get());
    ASSERT_NE(self_, nullptr);
  }
  void TearDown() override {
    // The object is released while the variables still lead to the private folder, so whatever it
    // does on release stays there.
    api_.Release();
    ::unsetenv("Q9_REGISTRY_ROOT");
    ::unsetenv("TMPDIR");
  }
  static CComBSTR Text(const std::u16string& s) { return CComBSTR(s.c_str()); }
  bool Logged(const std::string& text) const { return log_.Contains(text); }
  // Gives 0 for a missing value as well as for a stored 0; pass rc to tell them apart.
  static DWORD ReadDword(const char* name, LSTATUS* rc = nullptr) {
    DWORD v = 0, n = sizeof v;
    LSTATUS r = RegGetValueA(HKEY_CURRENT_USER, "SOFTWARE\\Halbrook\\RemoteAccess\\Logging", name, RRF_RT_REG_DWORD,
                             nullptr, &v, &n);
    if (rc) *rc = r;
    return v;
  }
  // The bytes of a text value as stored (terminator included when it was written).
  static std::string ReadRaw(const char* name, LSTATUS* rc = nullptr) {
    HKEY key = nullptr;
    std::string out;
    LSTATUS r = RegOpenKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\Halbrook\\RemoteAccess\\Logging", 0, KEY_READ, &key);
    if (r == ERROR_SUCCESS) {
      DWORD type = 0, n = 0;
      // The size is asked first. A value of length 0 needs no second read and gives an empty text,
      // just like a missing value, so only rc separates the two.
      r = RegQueryValueExA(key, name, nullptr, &type, nullptr, &n);
      out.resize(n);
      if (r == ERROR_SUCCESS && n) r = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(out.data()), &n);
      RegCloseKey(key);
    }
    if (rc) *rc = r;
    return out;
  }

  q9test::TempDir dir_;
  CaptureLog log_;
  CComPtr<IZadEzorirExWithOAuthLogin> api_;
  CZadEzorirEx* self_ = nullptr;
};
