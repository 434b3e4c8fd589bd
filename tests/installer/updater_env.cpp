/*
 * Gives each updater test a private temporary folder, with a registry root and a TMPDIR of its own
 * inside it. SetUp points the environment at them, and TearDown undoes that and deletes the
 * folder. The helpers fill in the registry values and files a test starts from.
 */
#include "updater_env.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

void UpdaterTest::SetUp() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset, so TearDown removes the variable in that case.
  hadTmp_ = base && *base;
  if (hadTmp_) oldTmp_ = base;
  std::string tmpl = std::string(hadTmp_ ? base : "/tmp") + "/q9updater.XXXXXX";
  // mkdtemp replaces the X characters in place, so the folder's name can be copied only
  // afterwards.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  dir_ = tmpl;
  tmp_ = dir_ + "/tmp";
  std::filesystem::create_directory(dir_ + "/reg");
  std::filesystem::create_directory(tmp_);
  ::setenv("Q9_REGISTRY_ROOT", (dir_ + "/reg").c_str(), 1);
  ::setenv("TMPDIR", tmp_.c_str(), 1);
}

void UpdaterTest::TearDown() {
  ::unsetenv("Q9_REGISTRY_ROOT");
  if (hadTmp_) ::setenv("TMPDIR", oldTmp_.c_str(), 1);
  else ::unsetenv("TMPDIR");
  std::error_code ec;
  // The error_code form does not throw when something cannot be deleted.
  std::filesystem::remove_all(dir_, ec);
}

void UpdaterTest::MakeKey(HKEY root, const std::string& key) {
  HKEY k;
  ASSERT_EQ(RegCreateKeyExA(root, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), ERROR_SUCCESS);
  RegCloseKey(k);
}

void UpdaterTest::SetString(HKEY root, const std::string& key, const char* name, const std::string& text) {
  HKEY k;
  ASSERT_EQ(RegCreateKeyExA(root, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), ERROR_SUCCESS);
  // The size includes the terminating null: "ab" is stored as 3 bytes.
  ASSERT_EQ(RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>(text.size() + 1)),
            ERROR_SUCCESS);
  RegCloseKey(k);
}

void UpdaterTest::SetDword(HKEY root, const std::string& key, const char* name, DWORD value) {
  HKEY k;
  ASSERT_EQ(RegCreateKeyExA(root, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4), ERROR_SUCCESS);
  RegCloseKey(k);
}

void UpdaterTest::Touch(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}
