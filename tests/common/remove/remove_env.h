// A private settings store, data folder and pair of download folders for each
// remover test, and writers of the records an installation leaves.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture_log.h"
#include "registry/registry.h"

extern const char* const kUnits;        // "...\Distribution Units\"
extern const char* const kModuleUsage;  // "...\ModuleUsage\"
extern const char* const kSharedDlls;

class RemoveTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  static void SetString(HKEY root, const std::string& key, const char* name, const std::string& text);
  static void SetDword(HKEY root, const std::string& key, const char* name, DWORD value);
  static void MakeKey(HKEY root, const std::string& key);
  static bool KeyExists(HKEY root, const std::string& key);
  static bool ValueExists(HKEY root, const std::string& key, const char* name);
  static std::string ReadString(HKEY root, const std::string& key, const char* name);
  // -1 when missing.
  static long long ReadDword(HKEY root, const std::string& key, const char* name);
  static std::vector<std::string> ValueNames(HKEY root, const std::string& key);
  static void Touch(const std::string& path, const std::string& content = "x");
  static void Copy(const std::string& from, const std::string& to);
  static bool Exists(const std::string& path);
  // The hive file's text: the whole registry of that root, for before/after comparisons.
  static std::string Hive(HKEY root);
  // Every file and folder below a folder, relative, sorted.
  static std::vector<std::string> Listing(const std::string& folder);

  // Records a unit as the package installer does: the unit key with its file
  // list and .inf, a module-usage record and a shared-DLL count per file.
  static void RecordUnit(HKEY root, const std::string& clsid, const std::vector<std::string>& files,
                         const std::string& inf);
  // The lines the test modules' entry points wrote.
  std::vector<std::string> ModuleCalls() const;
  // An .inf that registers the named files ("Name=YES" / "Name=NO" / "Name=" for no line).
  std::string WriteInf(const std::string& folder, const std::string& name, const std::vector<std::string>& lines);

  std::string dir_;
  std::string userDpf_;     // the user's Downloaded Program Files folder
  std::string machineDpf_;  // the machine's
  std::string moduleLog_;

 private:
  std::vector<std::pair<std::string, std::string>> savedEnv_;
};
