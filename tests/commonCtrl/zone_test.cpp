// URL zones from the settings store.
#include "UrlZone.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "capture_log.h"
#include "com/object.h"
#include "fake_container.h"
#include "registry/registry.h"
#include "webview/ole.h"

namespace {

using namespace q9zone;

// Checks how URLs are sorted into zones, which policy applies to the client certificate prompt,
// and whether a control finds a browser through its container. The fixture gives each zone test a
// fresh temporary directory as registry root, so mappings written by one test do not reach the
// next. Map and Policy write registry values directly, and ZoneOf turns the yes-or-no answers of
// isURLInZone into one zone number. The browser tests do without the fixture: they site a fake
// control on fake containers and count log lines to tell which step failed.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/q9zone-XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("Q9_REGISTRY_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    std::filesystem::remove_all(root_);
    unsetenv("Q9_REGISTRY_ROOT");
  }
  void Map(HKEY root, const char* pattern, DWORD zone) {
    HKEY k;
    // ASSERT_EQ returns from the enclosing function, so it needs a void helper, and a failure here
    // ends only the helper, not the calling test.
    ASSERT_EQ(RegCreateKeyExA(root, kZoneMapKey, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), ERROR_SUCCESS);
    RegSetValueExA(k, pattern, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&zone), sizeof(zone));
    RegCloseKey(k);
  }
  void Policy(HKEY root, DWORD zone, const char* action, DWORD policy) {
    // Each zone has a subkey named by its decimal number, so zone 2 gives kZonesKey followed by
    // "\2"; the action is the value's name in it.
    std::string key = std::string(kZonesKey) + "\\" + std::to_string(zone);
    HKEY k;
    ASSERT_EQ(RegCreateKeyExA(root, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), ERROR_SUCCESS);
    RegSetValueExA(k, action, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&policy), sizeof(policy));
    RegCloseKey(k);
  }
  // Asks for zones 0 to 4 in rising order and returns the first that says yes. The 99 for no match
  // lies outside that range, so it cannot equal a zone a test expects.
  DWORD ZoneOf(const char* url) {
    for (DWORD z = 0; z <= 4; ++z)
      if (isURLInZone(url, z)) return z;
    return 99;
  }
  std::string root_;
};

TEST_F(ZoneTest, ZonesWithoutPatterns) {
  EXPECT_EQ(ZoneOf("https://gw.example.com/logon"), URLZONE_INTERNET);
  EXPECT_EQ(ZoneOf("file:///tmp/page.html"), URLZONE_LOCAL_MACHINE);
  EXPECT_EQ(ZoneOf("file://localhost/tmp/page.html"), URLZONE_LOCAL_MACHINE);
  // A host other than localhost in a file URL moves it from the local machine to the intranet.
  EXPECT_EQ(ZoneOf("file://server/share/page.html"), URLZONE_INTRANET);
  EXPECT_EQ(ZoneOf("https://intranethost:8443/"), URLZONE_INTRANET);
  // Only a name without dots counts as intranet here; a private address has dots and stays in the
  // internet zone.
  EXPECT_EQ(ZoneOf("https://10.1.2.3/"), URLZONE_INTERNET);
  DWORD off = 0;
  HKEY k;
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, kZonesKey, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr);
  // The value sits in the parent Zones key, not in a zone's subkey. With it at 0 the same dotless
  // host that was intranet above falls back to internet.
  RegSetValueExA(k, "IntranetName", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&off), sizeof(off));
  RegCloseKey(k);
  EXPECT_EQ(ZoneOf("https://intranethost:8443/"), URLZONE_INTERNET);
}

TEST_F(ZoneTest, PatternsMapSitesBestFitFirst) {
  InternetSecurityManager m;
  ASSERT_EQ(m.SetZoneMapping(URLZONE_TRUSTED, u"https://gw.example.com", SZM_CREATE), S_OK);
  // This wildcard also fits gw.example.com, so the https checks below show that the exact pattern
  // goes before it.
  Map(HKEY_CURRENT_USER, "*.example.com", URLZONE_UNTRUSTED);
  Map(HKEY_CURRENT_USER, "*://[::1]", URLZONE_TRUSTED);
  EXPECT_EQ(ZoneOf("https://gw.example.com:443/x?y"), URLZONE_TRUSTED);
  // Letter case and the trailing dot of the host make no difference to the match.
  EXPECT_EQ(ZoneOf("https://GW.Example.COM./"), URLZONE_TRUSTED);
  EXPECT_EQ(ZoneOf("http://gw.example.com/"), URLZONE_UNTRUSTED);  // another scheme: the wildcard
  EXPECT_EQ(ZoneOf("https://other.example.com/"), URLZONE_UNTRUSTED);
  EXPECT_EQ(ZoneOf("https://example.com/"), URLZONE_UNTRUSTED);
  // The wildcard covers the bare domain and names below it, but "badexample.com" merely ends in
  // the same letters without a dot before them.
  EXPECT_EQ(ZoneOf("https://badexample.com/"), URLZONE_INTERNET);
  // A pattern without a port fits a URL with one, here 8443.
  EXPECT_EQ(ZoneOf("https://[::1]:8443/"), URLZONE_TRUSTED);
  std::vector<std::string> trusted;
  ASSERT_EQ(m.GetZoneMappings(URLZONE_TRUSTED, &trusted), S_OK);
  EXPECT_EQ(trusted, (std::vector<std::string>{"https://gw.example.com", "*://[::1]"}));
}

TEST_F(ZoneTest, APortInAPatternLimitsItToThatPort) {
  InternetSecurityManager m;
  ASSERT_EQ(m.SetZoneMapping(URLZONE_TRUSTED, u"https://gw.example.com:8443", SZM_CREATE), S_OK);
  ASSERT_EQ(m.SetZoneMapping(URLZONE_TRUSTED, u"http://web.example.com:80", SZM_CREATE), S_OK);
  ASSERT_EQ(m.SetZoneMapping(URLZONE_TRUSTED, u"*://[fd00::5]:9443", SZM_CREATE), S_OK);
  const struct {
    const char* url;
    DWORD zone;
  } cases[] = {
      {"https://gw.example.com:8443/portal", URLZONE_TRUSTED},
      {"https://GW.example.com:08443", URLZONE_TRUSTED},
      {"https://gw.example.com/", URLZONE_INTERNET},  // 443
      {"https://gw.example.com:9443/", URLZONE_INTERNET},
      {"http://web.example.com/", URLZONE_TRUSTED},  // the default port named in the pattern
      {"http://web.example.com:8080/", URLZONE_INTERNET},
      {"https://[fd00::5]:9443/", URLZONE_TRUSTED},
      {"https://[fd00::5]/", URLZONE_INTERNET},
  };
  // Ports are compared as numbers, so 08443 equals 8443. A URL without a port takes its scheme's
  // default: https gives 443, which misses the 8443 pattern, while http gives 80 and meets the
  // pattern that names 80.
  for (const auto& c : cases) EXPECT_EQ(ZoneOf(c.url), c.zone) << c.url;
}

TEST_F(ZoneTest, MappingIsKeptOnceAndCanBeRemoved) {
  InternetSecurityManager m;
  ASSERT_EQ(m.SetZoneMapping(URLZONE_TRUSTED, u"https://gw.example.com", SZM_CREATE), S_OK);
  // Creating the same pattern for the same zone again succeeds, whereas another zone for it is
  // refused with ERROR_FILE_EXISTS.
  EXPECT_EQ(m.SetZoneMapping(URLZONE_TRUSTED, u"https://gw.example.com", SZM_CREATE), S_OK);
  EXPECT_EQ(m.SetZoneMapping(URLZONE_UNTRUSTED, u"https://gw.example.com", SZM_CREATE),
            HRESULT_FROM_WIN32(ERROR_FILE_EXISTS));
  EXPECT_EQ(m.SetZoneMapping(URLZONE_TRUSTED, u"https://gw.example.com", SZM_DELETE), S_OK);
  // Falling back to internet shows both that the delete worked and that the refused call left no
  // restricted mapping behind.
  EXPECT_EQ(ZoneOf("https://gw.example.com/"), URLZONE_INTERNET);
}

TEST_F(ZoneTest, MachinePatternWinsAnEqualFit) {
  Map(HKEY_LOCAL_MACHINE, "https://gw.example.com", URLZONE_UNTRUSTED);
  // The user's entry is written second, so a rule by which the last write wins would give the
  // trusted zone and fail the check.
  Map(HKEY_CURRENT_USER, "https://gw.example.com", URLZONE_TRUSTED);
  EXPECT_EQ(ZoneOf("https://gw.example.com/"), URLZONE_UNTRUSTED);
}

TEST_F(ZoneTest, UrlLengthLimitAndUnmappableUrlsCountAsRestricted) {
  std::string base = "https://gw.example.com/";
  // The base has 23 characters, so 5097 letters fill the URL to exactly 5120, the longest
  // accepted; one more makes 5121 and fails.
  std::string fits = base + std::string(5120 - base.size(), 'a');
  EXPECT_EQ(ZoneOf(fits.c_str()), URLZONE_INTERNET);
  CaptureLog log;
  std::string tooLong = fits + "a";
  EXPECT_TRUE(isURLInZone(tooLong.c_str(), URLZONE_UNTRUSTED));
  // The failure is not a plain "no" for every zone: the restricted zone answers yes and the
  // internet zone answers no.
  EXPECT_FALSE(isURLInZone(tooLong.c_str(), URLZONE_INTERNET));
  bool caught = false;
  for (const auto& l : log.lines) caught |= l.find("EXCEPTION caught: isURLInZone() - EXCEPTION") != std::string::npos;
  EXPECT_TRUE(caught);
  EXPECT_TRUE(isURLInZone("no url at all", URLZONE_UNTRUSTED));
}

TEST_F(ZoneTest, ClientCertificatePromptPolicy) {
  // No policy is stored yet, so these three results are the defaults of the internet, intranet and
  // local machine zones.
  EXPECT_EQ(checkURLActionFlag("https://gw.example.com/"), URLPOLICY_DISALLOW);
  EXPECT_EQ(checkURLActionFlag("https://intranethost/"), URLPOLICY_ALLOW);
  EXPECT_EQ(checkURLActionFlag("file:///tmp/x"), URLPOLICY_ALLOW);
  Map(HKEY_CURRENT_USER, "https://gw.example.com", URLZONE_TRUSTED);
  // The trusted zone's default is also to disallow, so mapping the site changes nothing until a
  // policy is stored for the zone.
  EXPECT_EQ(checkURLActionFlag("https://gw.example.com/"), URLPOLICY_DISALLOW);
  Policy(HKEY_CURRENT_USER, URLZONE_TRUSTED, "1A04", URLPOLICY_ALLOW);
  EXPECT_EQ(checkURLActionFlag("https://gw.example.com/"), URLPOLICY_ALLOW);
  Policy(HKEY_LOCAL_MACHINE, URLZONE_TRUSTED, "1A04", URLPOLICY_QUERY);  // the machine's policy wins
  EXPECT_EQ(checkURLActionFlag("https://gw.example.com/"), URLPOLICY_QUERY);
  CaptureLog log;
  // The URL has 5210 characters, over the limit of 5120, and the result is a value that is none of
  // the policies above.
  EXPECT_EQ(checkURLActionFlag(CString("https://x/") + CString(std::string(5200, 'a').c_str())), 0xFFFFFFFFu);
}

}  // namespace

namespace {

using q9test::FakeBrowser;
using q9test::FakeServices;
using q9test::Held;

// Stands for two kinds of control: IObjectWithSite is offered only while withSite is set, and
// clientSiteResult can make GetClientSite fail. IUnknown is answered through IOleObject because a
// cast through two interface bases would be ambiguous.
class FakeControl : public q9com::ObjectRoot, public IOleObject, public IObjectWithSite {
 public:
  void* GetInterface(REFIID riid) {
    if (riid == IID_IUnknown || riid == IID_IOleObject) return static_cast<IOleObject*>(this);
    if (riid == IID_IObjectWithSite && withSite) return static_cast<IObjectWithSite*>(this);
    return nullptr;
  }
  HRESULT SetClientSite(IOleClientSite* s) override {
    site = s;
    return S_OK;
  }
  HRESULT GetClientSite(IOleClientSite** s) override {
    if (FAILED(clientSiteResult)) {
      *s = nullptr;
      return clientSiteResult;
    }
    return site.CopyTo(s);
  }
  HRESULT DoVerb(LONG, MSG*, IOleClientSite*, LONG, HWND, const RECT*) override { return E_NOTIMPL; }
  HRESULT SetSite(IUnknown* s) override {
    objectSite = s;
    return S_OK;
  }
  HRESULT GetSite(REFIID riid, void** s) override {
    *s = nullptr;
    return objectSite ? objectSite->QueryInterface(riid, s) : E_FAIL;
  }
  bool withSite = false;
  HRESULT clientSiteResult = S_OK;
  CComPtr<IOleClientSite> site;
  CComPtr<IUnknown> objectSite;
};

TEST(InsideBrowser, OnlyAControlWhoseContainerLeadsToABrowser) {
  Held<FakeBrowser, IWebBrowser2> browser;
  Held<FakeServices, IServiceProvider> topLevel, page, bare;  // page: leads to the top-level browser; bare: no browser
  topLevel->browser = browser;
  page->top = topLevel;
  Held<FakeControl, IOleObject> control;
  IUnknown* object = static_cast<IOleObject*>(control);

  {
    CaptureLog log;
    // A control without a site is an ordinary "no", so nothing may be logged, unlike the failures
    // below.
    EXPECT_FALSE(isInsideBrowser(object));  // not sited
    EXPECT_TRUE(log.lines.empty());
  }
  control->site = static_cast<IOleClientSite*>(page.p);
  EXPECT_TRUE(isInsideBrowser(object));
  {
    CaptureLog log;
    control->site = static_cast<IOleClientSite*>(bare.p);
    // The code in the expected text, 80004002, is E_NOINTERFACE in hexadecimal.
    EXPECT_FALSE(isInsideBrowser(object));
    // The failure's own text, as the exception writes it, and the one line of the catch.
    EXPECT_TRUE(log.Contains("isInsideBrowser() - QueryService(SID_STopLevelBrowser) failed  hr=80004002"));
    EXPECT_EQ(log.Count("EXCEPTION caught: isInsideBrowser() - EXCEPTION"), 1);
    // A top-level browser without its browser object is no browser either.
    bare->top = static_cast<IServiceProvider*>(bare);
    EXPECT_FALSE(isInsideBrowser(object));
    EXPECT_TRUE(log.Contains("isInsideBrowser() - QueryService(SID_SWebBrowserApp) failed  hr=80004002"));
    // The same log spans both calls, so the count rises from 1 to 2, one catch for each failed
    // call.
    EXPECT_EQ(log.Count("EXCEPTION caught: isInsideBrowser() - EXCEPTION"), 2);
  }
  // The site of IObjectWithSite comes first.
  control->withSite = true;
  // The client site is still the bare container, which alone gives false, so a true result can
  // come only from this site.
  control->objectSite = static_cast<IServiceProvider*>(page);
  EXPECT_TRUE(isInsideBrowser(object));
  {
    CaptureLog log;
    Held<FakeBrowser, IWebBrowser2> plain;  // an object with neither interface
    EXPECT_FALSE(isInsideBrowser(static_cast<IWebBrowser2*>(plain)));
    EXPECT_FALSE(isInsideBrowser(nullptr));
    // The plain browser object and the null pointer each add one such line and one caught
    // exception.
    EXPECT_EQ(log.Count("isInsideBrowser() - QueryInterface(IID_IOleObject) failed"), 2);
    EXPECT_EQ(log.Count("EXCEPTION caught: isInsideBrowser() - EXCEPTION"), 2);
  }
  control->site.Release();
  control->objectSite.Release();
  bare->top.Release();  // the reference cycle of the bare container
}

TEST(InsideBrowser, AClientSiteThatCannotBeHadIsOneLineInTheCommonForm) {
  Held<FakeControl, IOleObject> control;
  control->clientSiteResult = E_FAIL;
  CaptureLog log;
  EXPECT_FALSE(isInsideBrowser(static_cast<IOleObject*>(control)));
  // The number is E_FAIL, 0x80004005, printed as a signed decimal. The text is matched letter for
  // letter, including the line end.
  EXPECT_EQ(log.Count(", isInsideBrowser(), EXCEPTION - GetClientSite() calll failed (result: -2147467259)\n"), 1);
  EXPECT_EQ(log.Count("EXCEPTION - EXCEPTION"), 0);
  EXPECT_EQ(log.Count("EXCEPTION caught: isInsideBrowser() - EXCEPTION"), 1);
}

}  // namespace
