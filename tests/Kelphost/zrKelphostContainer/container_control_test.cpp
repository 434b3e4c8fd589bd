/*
 * Drives the control through its own class, with a hosting site, a parameter bag and an event
 * sink, and checks what its status text, its page script and its events then show. A control that
 * loads a session already served by a listening one passes its parameters over and is left with
 * none, while the first control queues them. The cases share the page's host and the session id,
 * and they differ in the session hash and in whether the server was trusted before the load. Order
 * matters throughout: the site is set before Load, and the first control must listen before a
 * second one loads.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "HostingSite.h"
#include "ServerWhiteList.h"
#include "ZRKelphost.h"
#include "capture_log.h"
#include "control_objects.h"
#include "m_wide.h"
#include "message_pump.h"
#include "temp_dir.h"

namespace {

using namespace kelphost_test;

// The host here has to match the one in zr_UI_URL and the one Trust() records.
const std::u16string kPage = u"https://gateway.test/vdesk/webtop.eui";
const std::u16string kSession = u"0123456789abcdef0123456789abcdef";

using Params = std::vector<std::pair<std::u16string, std::u16string>>;

// Session_ID stays the same in every set; tests vary the hash to get another session, and the
// extra value marks which control a set came from.
Params Parameters(const std::u16string& hash, const std::u16string& extra) {
  return {{u"Session_ID", kSession},
          {u"zr_SIDHASH", hash},
          {u"zr_CLSID_ZRHOST", u"{309D6B79-965E-4A32-9AE4-45508201E2BD}"},
          {u"zr_UI_URL", u"https://gateway.test/vdesk/na_ui.html"},
          {u"extra", extra}};
}

// One control with its site, its parameters and its event sink.
struct Control {
  CComPtr<IUnknown> unknown;
  CZRKelphost* control = nullptr;
  CComPtr<IDispatch> sinkHolder;
  EventSink* sink = nullptr;

  // The checks are EXPECT and not ASSERT, because ASSERT returns from the function and cannot be
  // used in a constructor.
  Control() {
    EXPECT_EQ(CreateKelphostControl(nullptr, IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    CComPtr<IZRKelphost> itf;
    unknown->QueryInterface(IID_IZRKelphost, reinterpret_cast<void**>(&itf));
    // A raw pointer without a reference of its own: the object lives through the one held in
    // unknown, as itf gives its reference back when the constructor ends.
    control = static_cast<CZRKelphost*>(itf.get());
    CComPtr<IOleClientSite> site;
    EXPECT_EQ(CreateHostingSite(kPage.c_str(), &site), S_OK);
    control->SetClientSite(site);
    q9com::Object<EventSink>* s = nullptr;
    q9com::Object<EventSink>::CreateInstance(&s);
    // The holder keeps the sink alive, while the raw pointer beside it gives tests the recorded
    // events.
    sinkHolder = s;
    sink = s;
    CComPtr<IConnectionPoint> point;
    EXPECT_EQ(control->FindConnectionPoint(DIID__IZRKelphostEvents, &point), S_OK);
    DWORD cookie = 0;
    EXPECT_EQ(point->Advise(sinkHolder, &cookie), S_OK);
  }
  ~Control() {
    // The site is taken away while the control still exists; only then does the last line give up
    // the reference that kept it alive.
    control->SetClientSite(nullptr);
    control = nullptr;
    unknown.Release();
  }
  HRESULT Load(const Params& p) {
    CPropertyBag2Ex* made = nullptr;
    if (FAILED(CreateParameterBag(p, &made))) return E_FAIL;
    CComPtr<IPropertyBag2> bag;
    // Attach takes over the reference that came with the new bag, so the bag is released once on
    // leaving.
    bag.Attach(made);
    return control->Load(bag, nullptr);
  }
};

class ContainerControl : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TMPDIR", dir_.path().c_str(), 1);
    setenv("Q9_REGISTRY_ROOT", dir_.path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
  }
  // Trust is recorded for this host and session, and must be recorded before Load for a control to
  // come out as trusted.
  void Trust() {
    q9::security::ServerWhiteList::setTrustedForSession(CStringW(u"gateway.test"), CStringW(kSession.c_str()),
                                                        CStringW(u"q9session"));
  }
  q9test::TempDir dir_;
  CaptureLog log_;
};

TEST_F(ContainerControl, TheSecondControlOfASessionHandsItsParametersToTheFirst) {
  Control first;
  ASSERT_EQ(first.Load(Parameters(u"hash-1", u"first")), S_OK);
  EXPECT_FALSE(first.control->State() & CZRKelphost::ServedElsewhere);
  ASSERT_NE(first.control->CreateControlWindow(), nullptr);
  // The second control can only hand over to one that listens, so this comes before its Load.
  first.control->StartListener();
  ASSERT_TRUE(first.control->Listening());

  Control second;
  ASSERT_EQ(second.Load(Parameters(u"hash-1", u"second")), S_OK);
  EXPECT_TRUE(second.control->State() & CZRKelphost::ServedElsewhere);
  EXPECT_EQ(second.control->PendingCount(), 0u);
  // One set is the control's own and one came from the second, whose own count is 0.
  EXPECT_EQ(first.control->PendingCount(), 2u);
  // Its window says so and tells the page to close.
  second.control->CreateControlWindow();
  EXPECT_EQ(U8(second.control->StatusText()), "Now it's safe to close this window");
  EXPECT_EQ(second.sink->events, (std::vector<std::string>{"1:"}));

  // Another session's control goes on as a first one.
  Control other;
  // The session id is the same as before and only the hash differs, so it is the hash that sets
  // this control apart.
  ASSERT_EQ(other.Load(Parameters(u"hash-2", u"other")), S_OK);
  EXPECT_FALSE(other.control->State() & CZRKelphost::ServedElsewhere);
  EXPECT_EQ(first.control->PendingCount(), 2u);
}

TEST_F(ContainerControl, TerminateWithAQueuedHandOverKeepsTheControl) {
  Trust();
  Control first;
  ASSERT_EQ(first.Load(Parameters(u"hash-1", u"first")), S_OK);
  // Without a display the UI page's window fails (reported as OnError).
  first.control->CreateControlWindow();
  // Clears the error from the failed window, so that the check after the close sees only what the
  // close itself fires.
  first.sink->events.clear();
  first.control->StartListener();
  // A set still waits: the close keeps the control and its listener.
  EXPECT_EQ(first.control->OnHostClose(), S_OK);
  EXPECT_TRUE(first.sink->events.empty());
  EXPECT_TRUE(first.control->Listening());
  EXPECT_TRUE(log_.Contains("Enter"));
  EXPECT_TRUE(log_.Contains("Exit"));

  // Once the page took it, the close stops the listener and fires OnClose, each time.
  q9com::Object<PageScript>* s = nullptr;
  q9com::Object<PageScript>::CreateInstance(&s);
  CComPtr<IDispatch> script(s);
  first.control->SetPageScript(script);
  // No page or host is really set up in this test, so the two bits are set by hand before the
  // message asks the control to serve its queue.
  first.control->SetStateBits(CZRKelphost::PageReady | CZRKelphost::HostInstalled, 0);
  PostMessage(first.control->ControlWindow(), CZRKelphost::WM_USER_INIT_PAGE, 0, 0);
  // The posted message is handled only while messages are pumped. The queue must be empty before
  // the next close, or that close would keep the control as the first one did.
  ASSERT_TRUE(q9test::PumpUntil([&] { return first.control->PendingCount() == 0; }));
  EXPECT_EQ(first.control->OnHostClose(), S_OK);
  EXPECT_FALSE(first.control->Listening());
  EXPECT_EQ(first.control->OnHostClose(), S_OK);
  EXPECT_EQ(first.sink->events, (std::vector<std::string>{"1:", "1:"}));

  // The next control of the session goes on as first.
  Control next;
  // The first control still exists here, but it no longer listens, so nothing takes this one's
  // parameters.
  ASSERT_EQ(next.Load(Parameters(u"hash-1", u"next")), S_OK);
  EXPECT_FALSE(next.control->State() & CZRKelphost::ServedElsewhere);
}

TEST_F(ContainerControl, FailuresReachTheStatusThePageAndTheEvent) {
  Control c;
  ASSERT_EQ(c.Load(Parameters(u"hash-1", u"x")), S_OK);
  EXPECT_EQ(c.control->Failed(CComBSTR(u"Cannot connect"), 12029, FALSE), S_OK);
  // For 12029 a description follows the caller's text on a second line. For 0x1234 below there is
  // none, and the code itself is added in hex.
  const std::string text = "Cannot connect\nThe connection to the server could not be made.";
  EXPECT_EQ(U8(c.control->StatusText()), text);
  EXPECT_EQ(c.sink->events, (std::vector<std::string>{"2:" + text}));
  EXPECT_TRUE(log_.Contains(text));

  q9com::Object<PageScript>* s = nullptr;
  q9com::Object<PageScript>::CreateInstance(&s);
  CComPtr<IDispatch> script(s);
  c.control->SetPageScript(script);
  c.control->SetStateBits(CZRKelphost::PageReady, 0);
  c.control->Failed(CComBSTR(u"Odd"), 0x1234, TRUE);
  // Only the second failure is here: the first came before the script was set and the page was
  // ready. The event sink received both.
  EXPECT_EQ(s->calls, (std::vector<std::string>{"DisplayError(Odd (0x1234))"}));
  EXPECT_EQ(c.sink->events.back(), "2:Odd (0x1234)");

  EXPECT_EQ(c.control->OnHostConnected(CComBSTR(u"vpn-7")), S_OK);
  EXPECT_EQ(c.control->EnterModalUI(1), S_OK);
  EXPECT_EQ(c.sink->events, (std::vector<std::string>{"2:" + text, "2:Odd (0x1234)", "3:vpn-7", "4:1"}));
  DWORD state = 0;
  EXPECT_EQ(c.control->GetContainerState(&state), S_OK);
  EXPECT_EQ(c.control->GetContainerState(nullptr), E_POINTER);
}

TEST_F(ContainerControl, LoggingKeyAndStoredHostFollowTheTrust) {
  Control c;
  ASSERT_EQ(c.Load(Parameters(u"hash-1", u"x")), S_OK);
  ASSERT_FALSE(c.control->Trusted());
  HKEY key = nullptr;
  EXPECT_EQ(c.control->GetLoggingKey(&key), E_ACCESSDENIED);
  // Without trust this call reports success but changes nothing, as the level of 0 shows, whereas
  // asking for the logging key is refused outright.
  EXPECT_EQ(c.control->SetLogEnabled(1), S_OK);
  EXPECT_EQ(CKelphostLogging().DebugLevel(), 0u);
  EXPECT_EQ(c.control->ShowNotification(0, CComBSTR(u"gw")), S_OK);
  EXPECT_EQ(c.control->ShowWindow(0), S_OK);
  EXPECT_TRUE(log_.Contains("Not a trusted site, do nothing"));
  CComBSTR host;
  // Reading the stored host does not depend on trust; the untrusted control answers with the name
  // of its page's host.
  EXPECT_EQ(c.control->GetStoredParameter(&host), S_OK);
  EXPECT_EQ(U8(host), "gateway.test");
  EXPECT_EQ(c.control->GetStoredParameter(nullptr), E_POINTER);

  Trust();
  // A new control is loaded after the trust is recorded, and the same calls that had no effect
  // before now take effect: logging is on, at level 4, and the key can be opened.
  Control trusted;
  ASSERT_EQ(trusted.Load(Parameters(u"hash-1", u"x")), S_OK);
  ASSERT_TRUE(trusted.control->Trusted());
  EXPECT_EQ(trusted.control->SetLogEnabled(1), S_OK);
  LONG enabled = 0;
  EXPECT_EQ(trusted.control->IsLogEnabled(&enabled), S_OK);
  EXPECT_EQ(enabled, 1);
  EXPECT_EQ(CKelphostLogging().DebugLevel(), 4u);
  ASSERT_EQ(trusted.control->GetLoggingKey(&key), S_OK);
  RegCloseKey(key);
}

}  // namespace
