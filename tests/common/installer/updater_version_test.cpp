// The version note written by the build and its one reader; codebase and
// version parsing; the file comparison of the update decision.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <vector>

#include "test_pki.h"
#include "installer_fixture.h"
#include "version/version.h"
#include "zrSmartUpdateEx.h"

namespace {

std::vector<unsigned char> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

TEST(VersionNote, FixtureModuleCarriesItsVersionAndStrings) {
  DWORD handle = 1;
  DWORD size = GetFileVersionInfoSizeA(Q9_VERSION_FIXTURE, &handle);
  ASSERT_GT(size, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(handle, 0u);
  std::vector<unsigned char> block(size);
  ASSERT_TRUE(GetFileVersionInfoA(Q9_VERSION_FIXTURE, 0, size, block.data()));
  void* p = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueA(block.data(), "\\", &p, &len));
  ASSERT_EQ(len, sizeof(VS_FIXEDFILEINFO));
  auto* fixed = static_cast<VS_FIXEDFILEINFO*>(p);
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00070002u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0x000A04D2u);
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00070002u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0u);
  struct Field {
    const char* query;
    const char* value;
  } fields[] = {{"\\StringFileInfo\\040904b0\\CompanyName", "Halbrook, Inc."},
                {"\\StringFileInfo\\040904b0\\ProductName", "Q9 \"Fixture\" Product"},
                {"\\StringFileInfo\\040904b0\\FileDescription", "Version fixture"},
                {"\\StringFileInfo\\040904b0\\FileVersion", "7.2.10.1234"},
                {"\\StringFileInfo\\040904b0\\productversion", "7.2.0.0"}};
  for (const Field& f : fields) {
    ASSERT_TRUE(VerQueryValueA(block.data(), f.query, &p, &len)) << f.query;
    EXPECT_STREQ(static_cast<const char*>(p), f.value);
    EXPECT_EQ(len, std::strlen(f.value) + 1);
  }
  EXPECT_FALSE(VerQueryValueA(block.data(), "\\StringFileInfo\\040904b0\\Comments", &p, &len));
  EXPECT_FALSE(VerQueryValueA(block.data(), "\\StringFileInfo\\CompanyName", &p, &len));
  // A buffer smaller than the block is refused, never filled with a cut block.
  EXPECT_FALSE(GetFileVersionInfoA(Q9_VERSION_FIXTURE, 0, size - 1, block.data()));

  DWORD ms = 1, ls = 1;
  EXPECT_EQ(USmartUpdateEx::getVersion(Q9_VERSION_FIXTURE, ms, ls), 0u);
  EXPECT_EQ(ms, 0x00070002u);
  EXPECT_EQ(ls, 0x000A04D2u);
}

TEST(VersionNote, ModulesWithoutNoteAndBrokenFiles) {
  q9test::TempDir tmp;
  std::string text = tmp.path() + "/text.dll", missing = tmp.path() + "/missing.dll";
  std::ofstream(text) << "not a module";
  struct Case {
    std::string file;
    DWORD error;
  } cases[] = {{text, ERROR_BAD_FORMAT}, {missing, ERROR_FILE_NOT_FOUND}, {"/bin/sh", ERROR_RESOURCE_TYPE_NOT_FOUND}};
  for (const Case& c : cases) {
    DWORD handle = 0;
    EXPECT_EQ(GetFileVersionInfoSizeA(c.file.c_str(), &handle), 0u) << c.file;
    EXPECT_EQ(GetLastError(), c.error) << c.file;
    // getVersion: a module without version information counts as 0.0.0.0.
    DWORD ms = 1, ls = 1;
    EXPECT_EQ(USmartUpdateEx::getVersion(c.file.c_str(), ms, ls), 0u);
    EXPECT_EQ(ms, 0u);
    EXPECT_EQ(ls, 0u);
  }

  // Every cut and random damage of a real module is read without a fault.
  std::vector<unsigned char> module = ReadAll(Q9_VERSION_FIXTURE);
  ASSERT_GT(module.size(), 64u);
  q9ver::VersionNote note;
  ASSERT_EQ(q9ver::ParseVersionNote(module.data(), module.size(), note), 0u);
  EXPECT_EQ(note.fileLS, 0x000A04D2u);
  for (std::size_t cut : {std::size_t{0}, std::size_t{4}, std::size_t{63}, std::size_t{64}, module.size() / 2,
                          module.size() - 1})
    q9ver::ParseVersionNote(module.data(), cut, note);
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    std::vector<unsigned char> damaged = module;
    for (int k = 0; k < 8; ++k) damaged[rng() % damaged.size()] = static_cast<unsigned char>(rng());
    q9ver::ParseVersionNote(damaged.data(), damaged.size(), note);
  }
}

TEST(VersionNote, ProbeVersion) {
  std::string probe = std::string(std::getenv("Q9_BUILD_DIR")) + "/tests/tools/q9probe/q9probe";
  FILE* p = ::popen((probe + " version " Q9_VERSION_FIXTURE " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[128] = {0};
  ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_STREQ(line, "7.2.10.1234\n");
}

TEST(Codebase, ParseUpdateInfoTable) {
  struct Case {
    const char* codebase;
    const char* url;
    const char* file;
    DWORD ms, ls;
  } cases[] = {
      {"https://gw.test/dl/pkg.cab#version=7,2,10,1234", "https://gw.test/dl/pkg.cab", "pkg.cab", 0x00070002u,
       0x000A04D2u},
      {"https://gw.test/dl/pkg.cab", "https://gw.test/dl/pkg.cab", "pkg.cab", 0, 0},
      {"https://gw.test/dl/pkg.cab#version=1,2,3", "https://gw.test/dl/pkg.cab", "pkg.cab", 0, 0},
      {"https://gw.test/dl/pkg.cab#version=1,70000,0,0", "https://gw.test/dl/pkg.cab", "pkg.cab", 135536u, 0},
      {"https://gw.test/dl/#version=1,2,3,4", "https://gw.test/dl/", "", 0x00010002u, 0x00030004u},
      {"https://gw.test/dl/..", "https://gw.test/dl/..", "", 0, 0},
      {"https://gw.test/dl/.", "https://gw.test/dl/.", "", 0, 0},
      {"  pkg.cab # 1,2,3,4  ", "pkg.cab", "pkg.cab", 0x00010002u, 0x00030004u},
      {"C:\\pkgs\\x.cab#version=0,0,0,9", "C:\\pkgs\\x.cab", "x.cab", 0, 9},
      {"http://h/a#b/c.cab#version=2,0,0,0", "http://h/a#b/c.cab", "a", 0x00020000u, 0},  // the path's segment
      // a query never names the file, nor a "/" inside it
      {"https://gw.test/dl/ctl.cab?dl_token=T", "https://gw.test/dl/ctl.cab?dl_token=T", "ctl.cab", 0, 0},
      {"https://gw.test/dl/ctl.cab?dl_token=T&next=/a/b.cab#version=1,2,3,4",
       "https://gw.test/dl/ctl.cab?dl_token=T&next=/a/b.cab", "ctl.cab", 0x00010002u, 0x00030004u},
      {"https://gw.test/get?file=x.cab", "https://gw.test/get?file=x.cab", "get", 0, 0},
      {"", "", "", 0, 0},
  };
  for (const Case& c : cases) {
    UUpdateInfo info;
    info.dwVersionMS = info.dwVersionLS = 77;
    EXPECT_EQ(USmartUpdateEx::ParseUpdateInfo(c.codebase, &info), 0);
    EXPECT_EQ(info.strURL, c.url) << c.codebase;
    EXPECT_EQ(info.strFileName, c.file) << c.codebase;
    EXPECT_EQ(info.dwVersionMS, c.ms) << c.codebase;
    EXPECT_EQ(info.dwVersionLS, c.ls) << c.codebase;
  }
  EXPECT_EQ(USmartUpdateEx::ParseUpdateInfo("x", nullptr), 0);
  UUpdateInfo info;
  EXPECT_EQ(USmartUpdateEx::ParseUpdateInfo(nullptr, &info), 0);
  EXPECT_TRUE(info.strURL.IsEmpty());
}

TEST(Codebase, ParseVersionStringTable) {
  struct Case {
    const char* text;
    bool ok;
    DWORD ls, ms;
  } cases[] = {
      {"version=3,0,1,9", true, 0x00010009u, 0x00030000u},
      {"3,0,1,9", true, 0x00010009u, 0x00030000u},
      {" 3 , 0 , 1 , 9 ", true, 0x00010009u, 0x00030000u},
      {"v=x,7,y,2", true, 2u, 7u},  // non-numbers convert to 0
      {"3,0", false, 0, 0},
      {"", false, 0, 0},
      {"1,2,3,70000", true, 3u * 65536u + 70000u, 0x00010002u},
  };
  for (const Case& c : cases) {
    DWORD ls = 0, ms = 0;
    EXPECT_EQ(ParseVersionString(c.text, ls, ms), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(ls, c.ls) << c.text;
      EXPECT_EQ(ms, c.ms) << c.text;
    }
  }
}

TEST(Codebase, FileComparison) {
  q9test::TempDir tmp;
  std::string plain = tmp.path() + "/plain.dll";
  std::ofstream(plain) << "no version";
  struct Case {
    const char* file;
    DWORD ms, ls;
    int answer;
  } cases[] = {
      {Q9_VERSION_FIXTURE, 0x00070002u, 0x000A04D2u, 0},  // equal
      {Q9_VERSION_FIXTURE, 0x00070002u, 0x000A04D3u, 1},  // newer offered
      {Q9_VERSION_FIXTURE, 0x00070003u, 0u, 1},
      {Q9_VERSION_FIXTURE, 0x00070001u, 0xFFFFFFFFu, 0},  // older offered: no downgrade
      {Q9_VERSION_FIXTURE, 0x00070002u, 0x000A04D1u, 0},
      {plain.c_str(), 0u, 1u, 1},                         // unversioned counts as 0.0.0.0
      {plain.c_str(), 0u, 0u, 0},
      {"/nonexistent/file.dll", 0u, 0u, 1},
      {"", 0u, 0u, 1},
      {nullptr, 0u, 0u, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(USmartUpdateEx::needUpdate(c.file, c.ms, c.ls), c.answer) << (c.file ? c.file : "(null)") << " " << c.ls;
}

}  // namespace
