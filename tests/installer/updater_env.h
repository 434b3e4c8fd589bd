// A private settings store and temporary folder for each updater test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "registry/registry.h"

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Creates the key when missing and writes a REG_SZ or REG_DWORD value.
  static void SetString(HKEY root, const std::string& key, const char* name, const std::string& text);
  static void SetDword(HKEY root, const std::string& key, const char* name, DWORD value);
  static void MakeKey(HKEY root, const std::string& key);
  static void Touch(const std::string& path, const std::string& content = "x");

  std::string dir_;
  std::string tmp_;

 private:
  std::string oldTmp_;
  bool hadTmp_ = false;
};
