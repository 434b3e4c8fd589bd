// The control library's exports, loaded from a folder with a blank in its
// name beside a recording q9vpn: the registry each scope gets, the browser's
// lists, the host's registration switches and the unregistration.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "BrowserIfc.h"
#include "BrowserRegistration.h"
#include "KelphostIds.h"
#include "KelphostRegistration.h"
#include "com/runtime.h"
#include "com/typeinfo.h"
#include "m_registry.h"
#include "registry/registry.h"
#include "temp_dir.h"

namespace {

using Entry = HRESULT (*)();

// The trailing backslash lets a class id be appended directly.
const std::string kPreApproved = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Ext\\PreApproved\\";
const std::string kAllowed = "Software\\Microsoft\\Windows\\CurrentVersion\\Ext\\Stats\\";

// Every key path below a root, and the default value and named values of each.
void Dump(HKEY key, const std::string& path, std::set<std::string>& out) {
  for (DWORD i = 0;; ++i) {
    char name[512];
    // The call overwrites chars with the length of the name it found, so it must be set back to
    // the full buffer size on every turn.
    DWORD chars = sizeof name;
    if (RegEnumValueA(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    CString value = SGetRegistryAsString(key, nullptr, name, "");
    // A key's default value has an empty name and so appears as "path=:value", the form Expected
    // builds as well.
    out.insert(path + "=" + std::string(name) + ":" + value.GetString());
  }
  for (DWORD i = 0;; ++i) {
    char name[512];
    DWORD chars = sizeof name;
    if (RegEnumKeyExA(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    // At the root the path is empty, and the name then goes in without a leading backslash.
    std::string sub = path.empty() ? name : path + "\\" + name;
    out.insert(sub);
    HKEY child = nullptr;
    if (RegOpenKeyExA(key, name, 0, KEY_READ, &child) == ERROR_SUCCESS) {
      Dump(child, sub, out);
      RegCloseKey(child);
    }
  }
}

// Names compare without case, as the registry's do.
std::set<std::string> Upper(const std::set<std::string>& in) {
  std::set<std::string> out;
  for (std::string s : in) {
    // The cast to unsigned char matters because toupper is undefined for negative values, which a
    // plain char may hold.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out.insert(s);
  }
  return out;
}

// The entries of one set missing in the other, for a readable failure.
std::vector<std::string> Missing(const std::set<std::string>& from, const std::set<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& k : from)
    if (!in.count(k)) out.push_back(k);
  return out;
}

// The suite's own settings (the library's log switches, the test's scope) are left out.
std::set<std::string> Dump(HKEY root) {
  // The prefix test runs on the names after Upper, hence its capitals. It drops the suite's keys
  // and their values alike, but their parent "SOFTWARE" stays in the result, so a hive holding
  // only such settings still dumps as that one entry.
  std::set<std::string> out;
  Dump(root, "", out);
  std::set<std::string> kept;
  for (const auto& k : Upper(out))
    if (k.rfind("SOFTWARE\\HALBROOK", 0) != 0) kept.insert(k);
  return kept;
}

// Whether any entry still names something the script registers.
std::vector<std::string> Leftovers(const std::set<std::string>& dump) {
  // The dump must already be in capitals, as Dump(HKEY) returns it, because the searches here are
  // exact. Entries below Ext\Stats are exempt, since unregistration leaves the allowed domains in
  // place. An entry naming several ids is listed once for each, which does no harm where callers
  // only ask whether the list is empty.
  std::vector<std::string> left;
  for (const auto& k : dump)
    for (const GUID* g : {&CLSID_ZRKelphost, &LIBID_KELPHOSTLib, &IID_IZRKelphost, &DIID__IZRKelphostEvents,
                          &CLSID_BrowserContainer, &CLSID_DictionaryHelper})
      if (k.find(q9com::GuidToString(*g)) != std::string::npos && k.find("\\EXT\\STATS\\") == std::string::npos)
        left.push_back(k);
  // The dotted form finds the ProgIDs and also values that hold the library's path, because
  // "LIBZRKELPHOST.SO" contains "KELPHOST." too.
  for (const auto& k : dump)
    if (k.find("KELPHOST.") != std::string::npos || k.find("ZRKELPHOST.HOST") != std::string::npos) left.push_back(k);
  return left;
}

// What the script writes, as Dump shows it, below "Software\Classes".
std::set<std::string> Expected(const std::string& module) {
  // The script's paths are relative to Software\Classes, so these two parents are put in by hand
  // and the prefix is added to each path below.
  std::set<std::string> out{"Software", "Software\\Classes"};
  for (const auto& k : q9kelphost::RegistrationScript(module)) {
    std::string path = "Software\\Classes\\" + k.path;
    // Every key on the way is there.
    for (std::size_t p = path.find('\\'); p != std::string::npos; p = path.find('\\', p + 1))
      out.insert(path.substr(0, p));
    out.insert(path);
    // The empty name before the colon matches how Dump shows a default value. A key without a
    // default gets no such line, so an unexpected default would show up as a difference.
    if (k.hasDefault) out.insert(path + "=:" + k.defaultValue);
    for (const auto& v : k.values) out.insert(path + "=" + v.first + ":" + v.second);
  }
  return Upper(out);
}

// Adds a key together with its parents, since Dump lists each level: "A\B\C" adds "A", "A\B" and
// "A\B\C". No values are added, so the key is expected to hold none.
void AddPath(std::set<std::string>& out, const std::string& path) {
  std::set<std::string> add;
  for (std::size_t p = path.find('\\'); p != std::string::npos; p = path.find('\\', p + 1))
    add.insert(path.substr(0, p));
  add.insert(path);
  for (const auto& a : Upper(add)) out.insert(a);
}

// Each test works on its own registry root and its own copy of the library, with a shell script
// standing beside it as q9vpn. The tests call the exports through dlsym, then compare registry
// dumps with what the script should have written and read the record for the switches the host was
// given.
class KelphostRegistration : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    // The registry root has to be in place before the first registry call, or a test would work on
    // keys outside its own folder.
    setenv("Q9_REGISTRY_ROOT", (dir_ / "registry").c_str(), 1);
    fs::create_directories(dir_ / "registry");
    folder_ = dir_ / "library folder";
    fs::create_directories(folder_);
    library_ = folder_ + "/libzrKelphost.so";
    // The copy gives the library a path with a blank in it and puts it in the same folder as the
    // recording host. That path is also the one the registry entries are compared with.
    fs::copy_file(Q9_KELPHOST_LIBRARY, library_);
    record_ = dir_ / "q9vpn.record";
    setenv("Q9_TEST_Q9VPN_RECORD", record_.c_str(), 1);
    setenv("Q9_TEST_Q9VPN_EXIT", "0", 1);
    // The recording host: its program path, its argument count and arguments, one line a run.
    std::ofstream script(folder_ + "/q9vpn");
    // A run of the registration switch leaves "<folder>/q9vpn|1|/RegServer". The program path
    // shows that the blank in the folder did not split the command, and the count shows that the
    // switch came as one argument. The exit code is read from the environment, so a test can make
    // the host fail without rewriting the script.
    script << "#!/bin/sh\nprintf '%s|%s' \"$0\" \"$#\" >> \"$Q9_TEST_Q9VPN_RECORD\"\n"
              "for a in \"$@\"; do printf '|%s' \"$a\" >> \"$Q9_TEST_Q9VPN_RECORD\"; done\n"
              "echo >> \"$Q9_TEST_Q9VPN_RECORD\"\nexit \"$Q9_TEST_Q9VPN_EXIT\"\n";
    // The file must be complete and closed before an export runs it; a program still open for
    // writing can be refused by the system.
    script.close();
    ::chmod((folder_ + "/q9vpn").c_str(), 0755);
    // RTLD_NOW resolves the library's symbols here, so a missing one fails this assertion and not
    // a later call. RTLD_LOCAL keeps its symbols out of the global scope, and the tests reach the
    // exports by dlsym.
    handle_ = ::dlopen(library_.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << ::dlerror();
  }
  void TearDown() override {
    unsetenv("Q9_REGISTRY_ROOT");
    unsetenv("Q9_TEST_Q9VPN_RECORD");
    unsetenv("Q9_TEST_Q9VPN_EXIT");
  }

  // A missing export is recorded as a failure and answered with E_FAIL, so the test goes on
  // without calling through a null pointer.
  HRESULT Call(const char* name) {
    auto entry = reinterpret_cast<Entry>(::dlsym(handle_, name));
    EXPECT_NE(entry, nullptr) << name;
    return entry ? entry() : E_FAIL;
  }
  // If the host never ran there is no record file; the stream then fails to open and the list
  // comes back empty.
  std::vector<std::string> Runs() {
    std::vector<std::string> runs;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) runs.push_back(line);
    return runs;
  }
  // Builds the record line expected from a run with one argument, the switch.
  std::string Run(const char* switchText) { return folder_ + "/q9vpn|1|" + switchText; }
  // The value lies below SOFTWARE\Halbrook, which Dump leaves out, so setting the scope does not
  // disturb a comparison of dumps.
  void SetScope(DWORD scope) {
    AddRegistryDWORDValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess\\NAHost", "IEInstallScope", scope);
  }
  std::string Clsid() { return q9com::GuidToString(CLSID_ZRKelphost); }

  q9test::TempDir dir_;
  std::string folder_, library_, record_;
  void* handle_ = nullptr;
};

TEST_F(KelphostRegistration, ExportsTheServerEntriesAndTheControlsClass) {
  for (const char* name : {"DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer", "DllRegisterServerUser",
                           "DllUnregisterServer", "DllUnregisterServerUser"})
    EXPECT_NE(::dlsym(handle_, name), nullptr) << name;
  auto get = reinterpret_cast<DllGetClassObjectFn>(::dlsym(handle_, "DllGetClassObject"));
  IClassFactory* factory = nullptr;
  ASSERT_EQ(get(CLSID_ZRKelphost, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
  // The live factory keeps the library in use. After the factory, the extra interface and the
  // control have all been released, the same call answers S_OK.
  EXPECT_EQ(Call("DllCanUnloadNow"), S_FALSE);
  IUnknown* control = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&control)), S_OK);
  factory->Release();
  IUnknown* persist = nullptr;
  EXPECT_EQ(control->QueryInterface(IID_IPersistPropertyBag2, reinterpret_cast<void**>(&persist)), S_OK);
  if (persist) persist->Release();
  control->Release();
  EXPECT_EQ(Call("DllCanUnloadNow"), S_OK);
  IClassFactory* other = nullptr;
  // The container's class is among the ids Leftovers looks for, yet this library's class entry
  // does not serve it.
  EXPECT_EQ(get(CLSID_BrowserContainer, IID_IClassFactory, reinterpret_cast<void**>(&other)), CLASS_E_CLASSNOTAVAILABLE);
}

TEST_F(KelphostRegistration, MachineRegistrationWritesOnlyTheMachinesKeys) {
  ASSERT_EQ(Call("DllRegisterServer"), S_OK);
  std::set<std::string> expected = Expected(library_);
  AddPath(expected, kPreApproved + Clsid());
  // The comparison runs both ways: this line finds entries written beyond the expected ones, the
  // next finds expected entries that were not written. Comparing with an empty list makes a
  // failure print the entries themselves.
  EXPECT_EQ(Missing(Dump(HKEY_LOCAL_MACHINE), expected), std::vector<std::string>{});
  EXPECT_EQ(Missing(expected, Dump(HKEY_LOCAL_MACHINE)), std::vector<std::string>{});
  // The loop accepts an empty hive or the bare "SOFTWARE" parent and nothing more.
  for (const auto& k : Dump(HKEY_CURRENT_USER)) EXPECT_EQ(k, "SOFTWARE");
  EXPECT_EQ(Runs(), std::vector<std::string>{Run("/RegServer")});
  // The class is found by its ProgID and created through the registration.
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromProgID(u"ZRKelphost.Host", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_ZRKelphost);

  ASSERT_EQ(Call("DllUnregisterServer"), S_OK);
  EXPECT_EQ(Leftovers(Dump(HKEY_LOCAL_MACHINE)), std::vector<std::string>{});
  // The keys the script does not own stay.
  EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE).count("SOFTWARE\\CLASSES\\CLSID"), 1u);
  EXPECT_EQ(Runs(), (std::vector<std::string>{Run("/RegServer"), Run("/UnRegServer")}));
}

TEST_F(KelphostRegistration, PerUserScopeWritesOnlyTheUsersKeysAndOneAllowedDomainsEntry) {
  // With scope 2 the plain DllRegisterServer works per user: the keys go to the user's hive and
  // the host gets the per-user switch.
  SetScope(2);
  // Taken before the registration, so that equality afterwards shows the machine's hive untouched.
  std::set<std::string> machineBefore = Dump(HKEY_LOCAL_MACHINE);
  ASSERT_EQ(Call("DllRegisterServer"), S_OK);
  std::set<std::string> expected = Expected(library_);
  AddPath(expected, kPreApproved + Clsid());
  AddPath(expected, kAllowed + Clsid() + "\\iexplore\\AllowedDomains\\*");
  EXPECT_EQ(Missing(Dump(HKEY_CURRENT_USER), expected), std::vector<std::string>{});
  EXPECT_EQ(Missing(expected, Dump(HKEY_CURRENT_USER)), std::vector<std::string>{});
  EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE), machineBefore);
  EXPECT_EQ(Runs(), std::vector<std::string>{Run("/RegServerPerUser")});

  // A second registration finds the allowed-domains key and adds none beside it.
  AddToIEAllowedDomains(HKEY_CURRENT_USER, Clsid().c_str(), "gateway.test");
  ASSERT_EQ(Call("DllRegisterServerUser"), S_OK);
  // The search text ends in a backslash, which leaves out the AllowedDomains key itself and keeps
  // only the entries below it. The name after the last backslash is the domain, in capitals
  // because Dump returns it so.
  std::set<std::string> domains;
  for (const auto& k : Dump(HKEY_CURRENT_USER))
    if (k.find("ALLOWEDDOMAINS\\") != std::string::npos) domains.insert(k.substr(k.rfind('\\') + 1));
  EXPECT_EQ(domains, (std::set<std::string>{"*", "GATEWAY.TEST"}));

  // Unregistration per user: the script's keys and the pre-approved entry go,
  // the allowed-domains entries stay.
  ASSERT_EQ(Call("DllUnregisterServer"), S_OK);
  std::set<std::string> after = Dump(HKEY_CURRENT_USER);
  EXPECT_EQ(Leftovers(after), std::vector<std::string>{});
  // The set made by Upper is a temporary that lives until the end of the whole expression, so the
  // pointer into its only element is still valid while count runs.
  EXPECT_EQ(after.count(Upper({kAllowed + Clsid() + "\\iexplore\\AllowedDomains\\*"}).begin()->c_str()), 1u);
  // The scope is still 2, so the plain unregistration also picks the per-user switch.
  EXPECT_EQ(Runs().back(), Run("/UnRegServerPerUser"));
}

TEST_F(KelphostRegistration, HostFailingStillUnregistersAndRegistrationKeepsTheScriptsResult) {
  // The script reads this variable on each run, so the host now reports failure for both calls,
  // and both still return S_OK.
  setenv("Q9_TEST_Q9VPN_EXIT", "1", 1);
  EXPECT_EQ(Call("DllRegisterServer"), S_OK);
  EXPECT_FALSE(Leftovers(Dump(HKEY_LOCAL_MACHINE)).empty());
  EXPECT_EQ(Call("DllUnregisterServer"), S_OK);
  EXPECT_EQ(Leftovers(Dump(HKEY_LOCAL_MACHINE)), std::vector<std::string>{});
  // The failing host was nevertheless started once for each call.
  EXPECT_EQ(Runs(), (std::vector<std::string>{Run("/RegServer"), Run("/UnRegServer")}));

  // Without the host at all, the same.
  std::filesystem::remove(folder_ + "/q9vpn");
  // The record is not checked again here: only the results and the user's keys show that
  // registration and removal work without a host program.
  EXPECT_EQ(Call("DllRegisterServerUser"), S_OK);
  EXPECT_EQ(Call("DllUnregisterServerUser"), S_OK);
  EXPECT_EQ(Leftovers(Dump(HKEY_CURRENT_USER)), std::vector<std::string>{});
}

// The classes planted here have no registration before them. They go because their TypeLib value
// equals the one of the dialer's class, which is why two ids the library cannot know by name
// disappear as well.
TEST_F(KelphostRegistration, MachineUnregistrationRemovesTheDialersClassesSharingItsTypeLibrary) {
  const std::string classes = "SOFTWARE\\Classes\\CLSID\\";
  const std::string dialer = q9com::GuidToString(CLSID_DialerControl);
  const std::string lib = "{0B6E7F2A-11C3-4D8E-9F20-5A7C3E1D9B44}";
  const std::vector<std::string> sharing = {dialer, "{1A2B3C4D-0000-4000-8000-000000000001}",
                                            "{1A2B3C4D-0000-4000-8000-000000000002}"};
  // Its type library differs from the shared one only in the last digit, 45 against 44, so a loose
  // comparison would remove this class too.
  const std::string unrelated = "{1A2B3C4D-0000-4000-8000-000000000003}";
  for (const auto& c : sharing) {
    AddRegistryStringValueA(HKEY_LOCAL_MACHINE, (classes + c + "\\InprocServer32").c_str(), nullptr,
                            (folder_ + "/zrxdialer.so").c_str());
    AddRegistryStringValueA(HKEY_LOCAL_MACHINE, (classes + c + "\\TypeLib").c_str(), nullptr, lib.c_str());
  }
  AddRegistryStringValueA(HKEY_LOCAL_MACHINE, (classes + unrelated + "\\TypeLib").c_str(), nullptr,
                          "{0B6E7F2A-11C3-4D8E-9F20-5A7C3E1D9B45}");
  // This pre-approved entry belongs to another id than the control's own, and the machine's
  // unregistration takes it away as well.
  AddRegistryKeyA(HKEY_LOCAL_MACHINE, (kPreApproved + q9com::GuidToString(kMakerProductId)).c_str());

  ASSERT_EQ(Call("DllUnregisterServer"), S_OK);
  std::set<std::string> after = Dump(HKEY_LOCAL_MACHINE);
  // The path is put in capitals first, because the names in the dump are.
  auto has = [&](const std::string& path) { return after.count(*Upper({path}).begin()) == 1; };
  for (const auto& c : sharing) EXPECT_FALSE(has(classes + c)) << c;
  EXPECT_TRUE(has(classes + unrelated));
  EXPECT_FALSE(has(kPreApproved + q9com::GuidToString(kMakerProductId)));
}

TEST(KelphostBrowserLists, RefuseEmptyArgumentsAndReadTheInstallScope) {
  q9test::TempDir dir;
  setenv("Q9_REGISTRY_ROOT", dir.path().c_str(), 1);
  EXPECT_FALSE(AddToIEAllowedDomains(HKEY_CURRENT_USER, "{X}", ""));
  EXPECT_FALSE(AddToIEAllowedDomains(HKEY_CURRENT_USER, "", "*"));
  // Also shows that the refused call with an empty domain left no key behind for "{X}".
  EXPECT_FALSE(IsExistIEAllowedDomainsKey(HKEY_CURRENT_USER, "{X}"));
  EXPECT_TRUE(AddToIEAllowedDomains(HKEY_CURRENT_USER, "{X}", "*"));
  EXPECT_TRUE(IsExistIEAllowedDomainsKey(HKEY_CURRENT_USER, "{X}"));
  EXPECT_FALSE(RemoveFormIEPreApprovedList(HKEY_CURRENT_USER, ""));
  // The scope is 0 while neither hive has the value. The machine's 2 then counts until the user's
  // hive holds 1, which takes precedence.
  EXPECT_EQ(GetIEInstallScope(), 0u);
  AddRegistryDWORDValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess\\NAHost", "IEInstallScope", 2);
  EXPECT_EQ(GetIEInstallScope(), 2u);
  AddRegistryDWORDValueA(HKEY_CURRENT_USER, "SOFTWARE\\Halbrook\\RemoteAccess\\NAHost", "IEInstallScope", 1);
  EXPECT_EQ(GetIEInstallScope(), 1u);
  unsetenv("Q9_REGISTRY_ROOT");
}

TEST(KelphostBrowserLists, HostCommandQuotesTheProgramAndLeavesTheSwitchOutside) {
  CString command = q9kelphost::HostRegistrationCommand("/opt/my folder", "/RegServer");
  EXPECT_STREQ(command.GetString(), "\"/opt/my folder/q9vpn\" /RegServer");
  // Splitting the command gives back exactly two parts, so the quotes hold the blank in the folder
  // together and the switch stays an argument of its own.
  EXPECT_EQ(SplitCommandLine(command.GetString()), (std::vector<std::string>{"/opt/my folder/q9vpn", "/RegServer"}));
}

// The host beside the library wins; a library without one (a copy in the
// browser's control cache) runs the installed host of the program folder.
TEST(KelphostBrowserLists, HostCommandNamesTheHostBesideTheLibraryElseTheInstalledOne) {
  q9test::TempDir dir;
  const std::string cache = dir / "cache", beside = dir / "beside", installed = dir / "programs/Q9 VPN";
  for (const std::string& folder : {cache, beside, installed}) std::filesystem::create_directories(folder);
  // The temporary stream closes at the end of the statement, so the file is there for the cases
  // below. It is not made executable: the command is only built here, not run.
  std::ofstream(beside + "/q9vpn") << "#!/bin/sh\n";
  setenv("Q9_PROGRAM_FILES", (dir / "programs").c_str(), 1);
  // The three cases are a host in both places, where the one beside the library wins; a host only
  // in the program folder, which is then used; and none at all, where the command still names the
  // library's own folder although no file is there.
  struct Case {
    std::string library, host;
    bool installedHost;
  } cases[] = {
      {beside, beside + "/q9vpn", true},
      {cache, installed + "/q9vpn", true},
      {cache, cache + "/q9vpn", false},
  };
  for (const Case& c : cases) {
    // The cases share one program folder, so the installed host is removed first and written again
    // only where the case asks for it. Otherwise the third case would find the file left by the
    // second.
    std::filesystem::remove(installed + "/q9vpn");
    if (c.installedHost) std::ofstream(installed + "/q9vpn") << "#!/bin/sh\n";
    EXPECT_STREQ(q9kelphost::HostRegistrationCommand(c.library, "/RegServer").GetString(),
                 ("\"" + c.host + "\" /RegServer").c_str())
        << c.library << " " << c.installedHost;
  }
  unsetenv("Q9_PROGRAM_FILES");
}

}  // namespace
