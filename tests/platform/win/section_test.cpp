// Named sections: shared by name between holders, zeroed for a creator that
// holds it alone, refused when the file is not the user's private plain file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "scoped_env.h"
#include "temp_dir.h"
#include "win/event.h"
#include "win/section.h"
#include "win/userenv.h"

namespace {

// Each test gets its own runtime folder, so folder_ holds just the section files that the test
// makes. Open asks for the same 33-byte section each time, and the tests tell creator from later
// holder by the last error.
class NamedSection : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = std::make_unique<q9test::ScopedEnv>("XDG_RUNTIME_DIR", dir_.path());
    folder_ = win::RuntimeSubFolder("sections");
  }
  void TearDown() override { runtime_.reset(); }
  static HANDLE Open(const char* name = "Global\\DIALSERVER_EXIT_X") {
    return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 33, name);
  }
  q9test::TempDir dir_;
  std::unique_ptr<q9test::ScopedEnv> runtime_;
  std::string folder_;
};

TEST_F(NamedSection, HoldersShareTheBytesAndALoneCreatorStartsEmpty) {
  HANDLE first = Open();
  ASSERT_NE(first, nullptr);
  // Both outcomes return a valid handle, so the last error alone separates a new section (0) from
  // a shared one. Read it before another call replaces it.
  EXPECT_EQ(GetLastError(), 0u);
  auto* a = static_cast<char*>(MapViewOfFile(first, FILE_MAP_ALL_ACCESS, 0, 0, 33));
  ASSERT_NE(a, nullptr);
  std::strcpy(a, "held");
  HANDLE second = Open();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // Length 0 maps from the offset to the end of the section.
  auto* b = static_cast<char*>(MapViewOfFile(second, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(b, "held");
  EXPECT_TRUE(UnmapViewOfFile(b));
  EXPECT_FALSE(UnmapViewOfFile(b));
  // No view reaches beyond the section.
  EXPECT_EQ(MapViewOfFile(second, FILE_MAP_READ, 0, 0, 34), nullptr);
  // Offset 33 is already the end of 33 bytes, so nothing is left to map.
  EXPECT_EQ(MapViewOfFile(second, FILE_MAP_READ, 0, 33, 0), nullptr);
  CloseHandle(second);
  EXPECT_TRUE(UnmapViewOfFile(a));
  CloseHandle(first);
  // Nobody holds it now: the next creator finds it empty.
  HANDLE again = Open();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  auto* c = static_cast<char*>(MapViewOfFile(again, FILE_MAP_READ, 0, 0, 33));
  ASSERT_NE(c, nullptr);
  // The explicit length compares all 33 bytes; a C string comparison would stop at the first zero.
  EXPECT_EQ(std::string(c, 33), std::string(33, '\0'));
  UnmapViewOfFile(c);
  CloseHandle(again);
}

TEST_F(NamedSection, OnlyThePrivatePlainFileOfTheUserIsTaken) {
  std::ofstream(folder_ + "/open_to_all") << "x";
  ::chmod((folder_ + "/open_to_all").c_str(), 0644);
  // Mode 0644 lets others read the file, which is enough for refusal.
  EXPECT_EQ(Open("open_to_all"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  ASSERT_EQ(::symlink((dir_.path() + "/elsewhere").c_str(), (folder_ + "/linked").c_str()), 0);
  EXPECT_EQ(Open("linked"), nullptr);
  // The link points at nothing, so a file here would mean that Open had created one through the
  // link.
  EXPECT_FALSE(std::ifstream(dir_.path() + "/elsewhere").good());
  EXPECT_EQ(Open(""), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

}  // namespace
