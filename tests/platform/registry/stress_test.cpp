// Several processes write the same key at once: no value may be lost and the
// file must parse at every moment.
#include <atomic>
#include <fstream>
#include <sstream>

#include "reg_fixture.h"
#include "registry/regfile.h"

namespace {

// Forked writers create values under one registry key while a forked reader keeps parsing the hive
// file they change. Each child reports through its exit status, because a gtest failure recorded
// in a child would not reach the parent. The parent waits for the writers, creates the stop file
// that ends the reader's loop, and then reads the values back. The order matters: waiting for the
// reader before the stop file exists would never return.
constexpr int kWriters = 4;
constexpr int kValuesEach = 60;

std::string ValueName(int writer, int i) { return "w" + std::to_string(writer) + "_" + std::to_string(i); }

[[noreturn]] void Writer(int id) {
  int failures = 0;
  for (int i = 0; i < kValuesEach; ++i) {
    HKEY k;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Stress", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                        nullptr) != ERROR_SUCCESS) {
      ++failures;
      continue;
    }
    std::string name = ValueName(id, i);
    // The number encodes writer and index, so writer 2 at index 7 stores 2007. Indexes stay below
    // 1000, so no two writers store the same number and a mixed-up value shows.
    DWORD v = static_cast<DWORD>(id * 1000 + i);
    if (RegSetValueExA(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4) != ERROR_SUCCESS) ++failures;
    // Everybody also rewrites one shared value.
    std::string shared = "writer " + std::to_string(id);
    if (RegSetValueExA(k, "Shared", 0, REG_SZ, reinterpret_cast<const BYTE*>(shared.c_str()),
                       static_cast<DWORD>(shared.size() + 1)) != ERROR_SUCCESS)
      ++failures;
    RegCloseKey(k);
  }
  ::_exit(failures == 0 ? 0 : 1);
}

[[noreturn]] void Reader(const std::string& path, const char* stopFile) {
  int bad = 0;
  // Runs until the parent creates the stop file. A hive that cannot be opened, or that reads as
  // empty, is passed over rather than counted as bad.
  while (::access(stopFile, F_OK) != 0) {
    std::ifstream in(path);
    if (!in) continue;
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str().empty()) continue;
    if (!q9registry::ParseRegFile(ss.str(), "HKEY_CURRENT_USER").ok) ++bad;
  }
  ::_exit(bad == 0 ? 0 : 1);
}

TEST_F(RegistryTest, FourWritingProcessesLoseNothing) {
  std::string stop = root_ + "/stop";
  std::string hive = root_ + "/HKEY_CURRENT_USER.reg";
  pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) Reader(hive, stop.c_str());
  std::vector<pid_t> writers;
  for (int id = 0; id < kWriters; ++id) {
    pid_t p = ::fork();
    ASSERT_GE(p, 0);
    if (p == 0) Writer(id);
    writers.push_back(p);
  }
  for (pid_t p : writers) {
    int st = 0;
    ASSERT_EQ(::waitpid(p, &st, 0), p);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "writer failed";
  }
  std::ofstream(stop) << "stop";
  int st = 0;
  ASSERT_EQ(::waitpid(reader, &st, 0), reader);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the reader saw a file that did not parse";

  HKEY k;
  // Opened in lower case although the writers used "Software\\Stress", so key lookup must also
  // ignore case.
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "software\\stress", 0, KEY_READ, &k), ERROR_SUCCESS);
  for (int id = 0; id < kWriters; ++id) {
    for (int i = 0; i < kValuesEach; ++i) {
      DWORD v = 0, size = 4;
      ASSERT_EQ(RegQueryValueExA(k, ValueName(id, i).c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size),
                ERROR_SUCCESS)
          << ValueName(id, i);
      EXPECT_EQ(v, static_cast<DWORD>(id * 1000 + i));
    }
  }
  DWORD values = 0;
  ASSERT_EQ(RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  // 4 * 60 own values plus the one shared value make 241; a lost or duplicated entry changes the
  // count.
  EXPECT_EQ(values, static_cast<DWORD>(kWriters * kValuesEach + 1));
  RegCloseKey(k);
  // The last writer is not predictable, so only the start of the text is checked.
  EXPECT_EQ(GetString(HKEY_CURRENT_USER, "Software\\Stress", "Shared").rfind("writer ", 0), 0u);
}

}  // namespace
