// The component table's lookups and the install route decision with its texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zrSmartUpdateEx.h"

namespace {

const char* Row(int n) { return g_ComponentTable[n].szClsid; }

TEST(ComponentTable, ShapeAndIdentifiers) {
  // 85 rows, the last one all zero; rows naming the same class share one text.
  const ComponentTableRow& last = g_ComponentTable[84];
  EXPECT_EQ(last.nSignKind, 0);
  EXPECT_EQ(last.szFile, nullptr);
  EXPECT_EQ(last.szGroup, nullptr);
  EXPECT_STREQ(g_ComponentTable[1].szOwnerClsid, Row(0));
  EXPECT_STREQ(g_ComponentTable[12].szOwnerClsid, Row(13));
  EXPECT_STREQ(g_ComponentTable[36].szOwnerClsid, Row(30));
  // Two identifiers are written with lower-case digits, which the byte-wise lookups keep apart.
  for (int n : {16, 49}) {
    bool lower = false;
    for (const char* p = Row(n); *p; ++p) lower |= (*p >= 'a' && *p <= 'f');
    EXPECT_TRUE(lower) << n;
  }
  for (int a = 0; a < 84; ++a) {
    for (int b = a + 1; b < 84; ++b) {
      if (Row(a) && Row(b)) {
        EXPECT_STRNE(Row(a), Row(b)) << a << " " << b;
      }
    }
  }
}

TEST(ComponentTable, Lookups) {
  struct Case {
    std::string clsid;
    const char* group;
    const char* description;
    bool known;
  } cases[] = {
      {Row(0), "API", "ClientAPI", false},
      {Row(2), "VPN", "VPN Manager", true},
      {Row(11), "Host", "", true},  // a class without a description
      {Row(16), "Fennory", "Auto Update", true},
      {Row(29), "Ostrivel", "Dynamic Application Tunnel Control", true},
      {Row(37), "Lorquin", "Halbrook OS Policy Agent", false},
      {Row(49), "Microsoft RDP Client", "", false},
      {Row(52), "5250 Terminal", "5250 Terminal emulator", false},
      {Row(57), "OPSWAT Integration Libraries", "OPSWAT Helper Control", false},
      {Row(74), "Windows Group Policy", "Group Policy Control", false},
      {Row(75), "OPSWAT Integration Libraries - V3V4 Bridge", "Oesis V3 Inspector", false},
      {Row(26), "Terminal", "SSL Tunnel", true},
      {"{00000000-0000-0000-0000-000000000000}", nullptr, "", false},
  };
  for (const Case& c : cases) {
    const char* group = FindComponentNameByClsid(c.clsid.c_str());
    if (c.group) EXPECT_STREQ(group, c.group) << c.clsid;
    else EXPECT_EQ(group, nullptr) << c.clsid;
    EXPECT_EQ(FindComponentDescriptionByClsid(c.clsid.c_str()), c.description) << c.clsid;
    EXPECT_EQ(USmartUpdateEx::IsKnownComponent(c.clsid.c_str()), c.known) << c.clsid;
  }
  // Another letter case is another identifier.
  std::string lower = Row(2);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(FindComponentNameByClsid(lower.c_str()), nullptr);
  EXPECT_TRUE(FindComponentDescriptionByClsid(lower.c_str()).IsEmpty());
  EXPECT_FALSE(USmartUpdateEx::IsKnownComponent(lower.c_str()));
  // Owner columns are never searched: C2 is found through row 2 only.
  EXPECT_STREQ(FindComponentNameByClsid(g_ComponentTable[3].szOwnerClsid), "VPN");
  EXPECT_EQ(FindComponentNameByClsid(nullptr), nullptr);
  EXPECT_TRUE(FindComponentDescriptionByClsid(nullptr).IsEmpty());
  EXPECT_FALSE(USmartUpdateEx::IsKnownComponent(""));

  struct File {
    const char* name;
    int kind;
  } files[] = {{"MSRDP.OCX", 0}, {"q9qnapi.dll", 1}, {"Lorquin.DLL", 1}, {"FWManager.dll", 2},
               {"tables.dat", 0}, {"unknown.dll", 0}, {"", 0}};
  for (const File& f : files) EXPECT_EQ(FindComponentSignKindByFile(f.name), f.kind) << f.name;
}

struct RouteCase {
  const char* facts;  // letters: V vista, H high, M medium, L low, A admin, X machine rights,
                      // S service, P per-user, O own update, U registered per user, R per machine
  InstallScopeMask route;
};

InstallScopeMask Decide(const char* f) {
  auto has = [f](char c) { return std::strchr(f, c) != nullptr; };
  return USmartUpdateEx::ChooseInstallMode(has('V'), has('H'), has('M'), has('L'), has('A'), has('X'), has('S'),
                                           has('P'), has('O'), has('U'), has('R'));
}

TEST(RouteDecision, TruthTable) {
  const auto MI_HI = static_cast<InstallScopeMask>(EXTERNAL_PROCESS_MI | EXTERNAL_PROCESS_HI);
  const auto LU_HI = static_cast<InstallScopeMask>(LOCAL_USER | EXTERNAL_PROCESS_HI);
  const RouteCase cases[] = {
      // facts that contradict each other
      {"H", INVALID}, {"M", INVALID}, {"L", INVALID}, {"A", INVALID}, {"VX M", INVALID},
      {"V", INVALID}, {"VHM", INVALID}, {"VML", INVALID}, {"VHML", INVALID},
      // 1: a running service takes everything not registered per user
      {"VMSR", SERVICE}, {"VMSRUP", LOCAL_USER}, {"VMSRU", NONE}, {"VMSOP", SERVICE}, {"SX", SERVICE},
      // 2: the service's own update goes nowhere else
      {"VMO", NONE}, {"VHOP", NONE}, {"XO", NONE},
      // 3 to 5: before Vista
      {"X", LOCAL_MACHINE}, {"XR", LOCAL_MACHINE}, {"XUP", LOCAL_USER}, {"XU", NONE}, {"P", LOCAL_USER}, {"", NONE},
      // 6: high integrity
      {"VH", LOCAL_MACHINE}, {"VHPU", LOCAL_MACHINE}, {"VHAUR", LOCAL_MACHINE},
      // 7: administrator reachable, not registered per user
      {"VMA", EXTERNAL_PROCESS_HI}, {"VMAP", EXTERNAL_PROCESS_HI}, {"VMAPR", EXTERNAL_PROCESS_HI},
      {"VMAPU", LOCAL_USER},
      // 8 to 11: per user allowed
      {"VLPR", EXTERNAL_PROCESS_MI}, {"VLPU", EXTERNAL_PROCESS_MI}, {"VLP", MI_HI}, {"VLAP", EXTERNAL_PROCESS_HI},
      {"VMPR", LOCAL_USER}, {"VMPU", LOCAL_USER}, {"VMP", LU_HI},
      // 12, 13: per user not allowed
      {"VMR", NONE}, {"VLU", NONE}, {"VM", EXTERNAL_PROCESS_HI}, {"VL", EXTERNAL_PROCESS_HI},
  };
  for (const RouteCase& c : cases) {
    std::string facts = c.facts;
    facts.erase(std::remove(facts.begin(), facts.end(), ' '), facts.end());
    EXPECT_EQ(Decide(facts.c_str()), c.route) << c.facts;
  }
}

TEST(RouteDecision, Texts) {
  struct Mask {
    int mask;
    const char* text;
  } masks[] = {{0, "NONE"},
               {3, "LOCAL_MACHINE LOCAL_USER"},
               {LOCAL_USER | EXTERNAL_PROCESS_HI, "LOCAL_USER EXTERNAL_PROCESS_HI"},
               {EXTERNAL_PROCESS_MI | EXTERNAL_PROCESS_HI, "EXTERNAL_PROCESS_HI EXTERNAL_PROCESS_MI"},
               {SERVICE, "SERVICE"},
               {INVALID, "INVALID"},
               {63, "LOCAL_MACHINE LOCAL_USER SERVICE EXTERNAL_PROCESS_HI EXTERNAL_PROCESS_MI INVALID"}};
  for (const Mask& m : masks)
    EXPECT_EQ(ScopeMaskToString(static_cast<InstallScopeMask>(m.mask)), m.text) << m.mask;

  struct Env {
    bool f[11];
    const char* text;
  } envs[] = {
      {{true, false, true, false, false, false, false, true, false, false, false}, "Vista MI allow-per-user"},
      {{false, false, false, false, false, false, false, false, false, false, false}, "XP allow-per-system"},
      {{true, true, true, true, true, true, true, true, true, true, true},
       "Vista HI MI LI Admin/XP Admin/VI service service-update.cab registered-per-user registered-per-machine "
       "allow-per-user"},
      {{false, false, false, false, false, true, false, false, true, false, true},
       "XP Admin/XP service-update.cab registered-per-machine allow-per-system"},
  };
  for (const Env& e : envs) {
    const bool* f = e.f;
    EXPECT_EQ(EnvironmentToString(f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10]), e.text);
  }
}

TEST(RouteDecision, ProbeLine) {
  // The probe prints the run procedure's line: environment, "| ", route names.
  std::string probe = std::string(std::getenv("Q9_BUILD_DIR")) + "/tests/tools/q9probe/q9probe";
  FILE* p = ::popen((probe + " route vista medium per-user 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[256] = {0};
  ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_STREQ(line, "Vista MI allow-per-user| LOCAL_USER EXTERNAL_PROCESS_HI\n");
}

}  // namespace
