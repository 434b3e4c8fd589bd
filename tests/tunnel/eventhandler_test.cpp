/*
 * These tests hand event records to UEventHandlerImpl::HandleEvent and check the answer code
 * together with the log text, output pointers or stored settings it leaves behind. The expected
 * codes carry the contract: 0 for a handled event, 3 for one that is unknown or could not be
 * served, 5 for an event whose required contexts are present but which is answered elsewhere, and
 * -1 when a check fails or an operation throws. Later tests cover the dialog frame and the
 * database lock, where an enter callback may refuse and a leave call must follow only a successful
 * enter.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "capture_log.h"
#include "u_eventhandlerimpl.h"

namespace {


TEST(EventTypeToString, NamesAndUnknownCodes) {
  EXPECT_EQ(EventTypeToString(1), "EVENT_TYPE_VERIFY_SSL_CERT");
  EXPECT_EQ(EventTypeToString(22), "EVENT_RESOLVE_HOST_NAME");
  EXPECT_EQ(EventTypeToString(46), "EVENT_TYPE_SET_SSL_CERT_POLICY");
  EXPECT_EQ(EventTypeToString(8193), "EVENT_TYPE_CHANGE_TUNNEL_SID");
  // These codes sit in the gaps and just outside the named ranges: 47 follows the named 46, and
  // 8194 follows the named 8193. The number is kept in the text, so -3 gives
  // EVENT_TYPE_UNKNOWN(-3).
  for (int code : {0, 28, 29, 47, 8191, 8194, -3})
    EXPECT_EQ(EventTypeToString(code), ("EVENT_TYPE_UNKNOWN(" + std::to_string(code) + ")").c_str());
}

TEST(EventWrappers, NullHandlerAndNullOutput) {
  CaptureLog log;
  CString out("old");
  // Both the handler and the output are null here, and the answer is 5, so the output pointer is
  // checked before the handler.
  EXPECT_EQ(uEventHandlerResolveHostName(nullptr, "gw.example", 0, nullptr), 5);
  EXPECT_TRUE(log.Contains("Invalid argument: pszIPAddress"));
  EXPECT_EQ(uEventHandlerResolveHostName(nullptr, "gw.example", 0, &out), 3);
  // Without a handler the host name itself replaces the old text, so the output holds something
  // usable even though the answer is 3.
  EXPECT_EQ(out, "gw.example");
  EXPECT_EQ(uEventHandlerSetPreferredTunnelIP(nullptr, "h", "1.2.3.4"), 3);
  EXPECT_EQ(uEventHandlerRequestProxyCredentials(nullptr, "t", "r", "p", "BASIC", nullptr, &out, &out, &out), 3);
}

TEST(UEventHandlerImpl, UnknownEventsAnswer3WithADetailLine) {
  UEventHandlerImpl h;
  for (int code : {0, 12, 28, 29, 39, 47, 8191, 8192, 8194}) {
    // The capture must be opened with 48 for the detail line to appear; the capture opened with 47
    // below stays empty for the same kind of event.
    CaptureLog log(48);
    UTunnelEvent e(code, 7);
    EXPECT_EQ(h.HandleEvent(e), 3) << code;
    // The line ends with the event's param. For code 28 the expected text is "Unknown event,
    // EVENT_TYPE_UNKNOWN(28), 7".
    std::string expected = "Unknown event, " + std::string(EventTypeToString(code).GetString()) + ", 7";
    EXPECT_TRUE(log.Contains(expected)) << code;
  }
  CaptureLog quiet(47);
  UTunnelEvent e(28, 7);
  EXPECT_EQ(h.HandleEvent(e), 3);
  EXPECT_TRUE(quiet.lines.empty());
}

TEST(UEventHandlerImpl, StateQueriesAndTheirRequiredOutput) {
  CaptureLog log;
  UEventHandlerImpl h;
  // Starts at a value that is neither 0 nor 1, so reading 0 afterwards proves that the handler
  // wrote it.
  std::int32_t state = 7;
  UStateQueryEvent modal(EVENT_TYPE_UI_MODAL_STATE_GET, &state);
  EXPECT_EQ(h.HandleEvent(modal), 0);
  EXPECT_EQ(state, 0);
  // The same record is sent again after the flag changes, which shows that the query reads the
  // flag at the time of the event.
  h.m_bModalUI = true;
  EXPECT_EQ(h.HandleEvent(modal), 0);
  EXPECT_EQ(state, 1);
  UStateQueryEvent closed(EVENT_TYPE_IS_SESSION_CLOSED, &state);
  EXPECT_EQ(h.HandleEvent(closed), 0);
  EXPECT_EQ(state, 0);
  // A missing output is an error inside HandleEvent: the failed check is logged, an EXCEPTION line
  // follows, and the caller gets -1 instead of a thrown exception.
  for (int type : {EVENT_TYPE_UI_MODAL_STATE_GET, EVENT_TYPE_IS_SESSION_CLOSED}) {
    UStateQueryEvent missing(type, nullptr);
    EXPECT_EQ(h.HandleEvent(missing), -1) << type;
  }
  EXPECT_TRUE(log.Contains("EVENT_TYPE_UI_MODAL_STATE_GET, pContext1 is NULL"));
  EXPECT_TRUE(log.Contains("EVENT_TYPE_IS_SESSION_CLOSED, pContext1 is NULL"));
  EXPECT_TRUE(log.Contains("UEventHandlerImpl::HandleEvent() - EXCEPTION"));
}

TEST(UEventHandlerImpl, ForeignEventsCheckTheirRequiredContextsThenAnswer5) {
  CaptureLog log;
  UEventHandlerImpl h;
  int a = 0, b = 0;
  std::uint16_t port = 443;
  struct Case {
    int type;
    bool c1, c2, descr;
    const char* text;  // the failed check's text, or null when the call passes
  };
  // Each row gives the event type, which of context 1, context 2 and the description are present,
  // and the outcome. Types differ in what they need: 30 passes with the first context alone, 35
  // passes without the second, and 31 and 34 pass only when all three are there.
  const Case cases[] = {
      {30, false, false, false, "EVENT_TYPE_TUNNEL_SETTINGS_GET, pContext1 is NULL"},
      {30, true, false, false, nullptr},
      {31, true, false, true, "EVENT_TYPE_TUNNEL_REMOTE_HOST_RESOLVE, pContext2 is NULL"},
      {31, true, true, false, "EVENT_TYPE_TUNNEL_REMOTE_HOST_RESOLVE, szDescr is NULL"},
      {31, true, true, true, nullptr},
      {34, true, true, false, "EVENT_TYPE_SOFTWOC_NA_RESOURCE_CONF_GET, szDescr is NULL"},
      {34, true, false, true, "EVENT_TYPE_SOFTWOC_NA_RESOURCE_CONF_GET, pContext2 is NULL"},
      {34, true, true, true, nullptr},
      {35, false, false, true, "EVENT_TYPE_SOFTWOC_APP_RESOURCE_CONF_GET, pContext1 is NULL"},
      {35, true, false, true, nullptr},
      {37, false, false, false, "EVENT_TYPE_SOFTWOC_CONFIGURATION_GENERATION, pContext1 is NULL"},
      {41, false, false, false, "EVENT_TYPE_FEC_CONF_GET, pContext1 is NULL"},
      {41, true, false, false, nullptr},
  };
  for (const Case& c : cases) {
    // Cleared for each row, so that a message logged by an earlier row cannot satisfy the check
    // for this one.
    log.lines.clear();
    UForeignContextEvent e(c.type, 0, c.c1 ? &a : nullptr, c.c2 ? &b : nullptr, c.descr ? "d" : nullptr);
    EXPECT_EQ(h.HandleEvent(e), c.text ? -1 : 5) << c.type;
    if (c.text) {
      EXPECT_TRUE(log.Contains(c.text)) << c.text;
    }
  }
  UWocdStartEvent noHost(0, nullptr, &port, "d");
  EXPECT_EQ(h.HandleEvent(noHost), -1);
  UWocdStartEvent noPort(0, "host", nullptr, "d");
  EXPECT_EQ(h.HandleEvent(noPort), -1);
  EXPECT_TRUE(log.Contains("EVENT_TYPE_WOCD_START, port is missing"));
  // Host and port are required for this event, but the description is not: it is null here and the
  // answer is still 5.
  UWocdStartEvent ok(1, "host", &port, nullptr);
  EXPECT_EQ(h.HandleEvent(ok), 5);
  UTunnelEvent stop(EVENT_TYPE_WOCD_STOP), redirector(EVENT_TYPE_PORT_REDIRECTOR_STATE_SET, 1);
  EXPECT_EQ(h.HandleEvent(stop), 5);
  EXPECT_EQ(h.HandleEvent(redirector), 5);
}

TEST(UEventHandlerImpl, ARecordOfTheWrongKindFailsTheEvent) {
  CaptureLog log;
  UEventHandlerImpl h;
  // The type asks for name resolution but the object is only the base record, without the output
  // field that the event needs. It must be refused before it is used as the derived record.
  UTunnelEvent bare(EVENT_RESOLVE_HOST_NAME, 0, "host");
  EXPECT_EQ(h.HandleEvent(bare), -1);
  CString out;
  UResolveHostNameEvent mislabelled("host", 0, &out);
  // The reverse mismatch: a complete derived record whose type names another event. The record's
  // real kind has to fit its type.
  mislabelled.type = EVENT_TYPE_SET_WINDOW_HANDLE;
  EXPECT_EQ(h.HandleEvent(mislabelled), -1);
  EXPECT_TRUE(log.Contains("EVENT_TYPE_SET_WINDOW_HANDLE, wrong event record"));
}

TEST(UEventHandlerImpl, SettingsEventsStoreTheirValues) {
  UEventHandlerImpl h;
  int data = 0;
  // Captures nothing, so it converts to a plain function pointer; the unary plus in the comparison
  // below forces that conversion.
  auto cb = [](int, void*, void*) { return 0; };
  // An arbitrary handle value that belongs to no window. Setting the owner stores it as given,
  // without testing whether it is live.
  HWND owner = reinterpret_cast<HWND>(0x1234);
  USetWindowHandleEvent w(owner);
  USetCallbackEvent ui(EVENT_TYPE_SET_UI_CALLBACK, cb, &data);
  USetCallbackEvent lock(EVENT_TYPE_SET_LOCK_CALLBACK, cb, &data);
  // Two different addresses, so that swapping module and resource instance would be noticed.
  UInitResourcesEvent res(&data, &h);
  USetSSLCertPolicyEvent policy(2);
  for (UTunnelEvent* e : std::vector<UTunnelEvent*>{&w, &ui, &lock, &res, &policy}) EXPECT_EQ(h.HandleEvent(*e), 0);
  EXPECT_EQ(h.m_hWndOwner.load(), owner);
  EXPECT_EQ(h.uiCallback().fn, +cb);
  EXPECT_EQ(h.uiCallback().data, &data);
  EXPECT_EQ(h.lockCallback().data, &data);
  EXPECT_EQ(h.m_hModuleInstance.load(), &data);
  EXPECT_EQ(h.m_hResourceInstance.load(), static_cast<void*>(&h));
  EXPECT_EQ(h.m_iSSLCertPolicy.load(), 2);
  EXPECT_EQ(h.reservedA(1, 2), 2);
  EXPECT_EQ(h.reservedB(1), 3);
  EXPECT_EQ(h.getEventHandler2(), static_cast<IUEventHandler2*>(&h));
}

TEST(UEventHandlerImpl, NotificationsPostToLiveWindowsOnly) {
  UEventHandlerImpl h;
  HWND w = CreateMessageWindow(nullptr, nullptr);
  UNotifyReconnectEvent reconnect(77, w);
  UNotifyTunnelClosedEvent closed(w);
  EXPECT_EQ(h.HandleEvent(reconnect), 0);
  EXPECT_EQ(h.HandleEvent(closed), 0);
  MSG msg;
  // Messages come out in the order in which the events were handled: 1049 with the reconnect value
  // 77 in wParam, then 1048 for the closed tunnel.
  ASSERT_TRUE(PeekMessage(&msg, w, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, 1049u);
  EXPECT_EQ(msg.wParam, 77u);
  ASSERT_TRUE(PeekMessage(&msg, w, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, 1048u);
  DestroyWindow(w);
  // The records still hold the destroyed window's handle. The answer becomes 3, and the peek
  // without a window filter confirms that nothing was posted anywhere else.
  EXPECT_EQ(h.HandleEvent(reconnect), 3);
  EXPECT_EQ(h.HandleEvent(closed), 3);
  EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
}

TEST(UEventHandlerImpl, SessionQueryIsLeftUntouchedAndDnsClearAlwaysSucceeds) {
  UEventHandlerImpl h;
  CString session("s"), url("u");
  USessionGetCurrentEvent e(&session, &url);
  EXPECT_EQ(h.HandleEvent(e), 3);
  EXPECT_EQ(session, "s");
  EXPECT_EQ(url, "u");
  UTunnelEvent clear(EVENT_TYPE_CLEAR_LOCAL_DNS_CACHE);
  EXPECT_EQ(h.HandleEvent(clear), 0);
}

TEST(UEventHandlerImpl, HostAddressEventsReachTheDnsCache) {
  // The injected resolver answers with one IPv4 and one IPv6 address, so the test needs no network
  // and the result shows which one was chosen.
  UEventHandlerImpl h({[](const char*, std::vector<CString>& v4, std::vector<CString>& v6, CString&) {
                         v4.emplace_back("10.0.0.1");
                         v6.emplace_back("fd00::1");
                         return 0;
                       },
                       nullptr});
  CString out;
  EXPECT_EQ(uEventHandlerResolveHostName(&h, "gw.test", 1, &out), 0);
  EXPECT_EQ(out, "fd00::1");
  EXPECT_EQ(uEventHandlerSetPreferredTunnelIP(&h, "gw.test", "fd00::1"), 0);
  EXPECT_EQ(uEventHandlerResolveHostName(&h, "gw.test", 0, &out), 0);
  EXPECT_EQ(out, "fd00::1");
  UTunnelEvent clear(EVENT_TYPE_CLEAR_LOCAL_DNS_CACHE);
  // Clearing the cache also forgets the preferred address, so the next query falls back to
  // 10.0.0.1.
  h.HandleEvent(clear);
  EXPECT_EQ(uEventHandlerResolveHostName(&h, "gw.test", 0, &out), 0);
  EXPECT_EQ(out, "10.0.0.1");
}

// The dialog frame: silent mode, the modal flag and the UI callback around it.
struct UiProbe {
  // The enter arguments in call order: 1 before a dialog, 0 after it.
  std::vector<int> calls;
  // What an enter call answers; anything but 0 refuses the dialog.
  int refuse = 0;
};
int RecordUi(int enter, void* data, void*) {
  auto* p = static_cast<UiProbe*>(data);
  p->calls.push_back(enter);
  return enter ? p->refuse : 0;
}

TEST(UEventHandlerImpl, DialogFrameSilentRefusedAndShown) {
  CaptureLog log;
  UEventHandlerImpl h;
  UiProbe probe;
  h.mEventHandlerSetUICallback(RecordUi, &probe);
  int shown = 0, result = 0;
  auto dialog = [&](HWND) {
    ++shown;
    return 1;
  };

  h.mEventHandlerSetWindowHandle(UEventHandlerImpl::kSilentOwner);
  // In silent mode the frame stops before the UI callback, so neither the callback nor the dialog
  // runs.
  EXPECT_EQ(h.showDialog(dialog, &result), UEventHandlerImpl::DialogOutcome::Silent);
  EXPECT_EQ(shown, 0);
  EXPECT_TRUE(probe.calls.empty());

  h.mEventHandlerSetWindowHandle(nullptr);
  probe.refuse = 1223;
  EXPECT_EQ(h.showDialog(dialog, &result), UEventHandlerImpl::DialogOutcome::Refused);
  EXPECT_EQ(shown, 0);
  // The refused enter is the only call: no leave follows, and the modal flag is not left set.
  EXPECT_EQ(probe.calls, std::vector<int>{1});
  EXPECT_FALSE(h.m_bModalUI);

  probe.refuse = 0;
  probe.calls.clear();
  HWND owner = CreateMessageWindow(nullptr, nullptr);
  h.mEventHandlerSetWindowHandle(owner);
  HWND seenOwner = nullptr;
  bool modalInside = false;
  // Owner and flag are sampled inside the dialog function because the flag is reset before
  // showDialog returns.
  EXPECT_EQ(h.showDialog(
                [&](HWND o) {
                  seenOwner = o;
                  modalInside = h.m_bModalUI;
                  return 6;
                },
                &result),
            UEventHandlerImpl::DialogOutcome::Shown);
  EXPECT_EQ(result, 6);
  EXPECT_EQ(seenOwner, owner);
  EXPECT_TRUE(modalInside);
  EXPECT_FALSE(h.m_bModalUI);
  EXPECT_EQ(probe.calls, (std::vector<int>{1, 0}));

  // Denied under the owner: tried once more without one.
  std::vector<HWND> owners;
  h.showDialog(
      [&](HWND o) {
        owners.push_back(o);
        // The frame looks at the last error after a result of -1. Access denied (5) is what
        // triggers the second attempt without an owner, and that attempt's result is the one
        // reported.
        SetLastError(ERROR_ACCESS_DENIED);
        return -1;
      },
      &result);
  EXPECT_EQ(owners, (std::vector<HWND>{owner, nullptr}));
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(log.Contains("Failed to display dialog, 5"));
  EXPECT_TRUE(log.Contains("Retrying dialog "));

  // An owner that is no window: the desktop (none).
  DestroyWindow(owner);
  // The handler still stores the destroyed window, so the frame must check the owner at the time
  // of showing and pass null instead.
  h.showDialog(
      [&](HWND o) {
        seenOwner = o;
        return 1;
      },
      &result);
  EXPECT_EQ(seenOwner, nullptr);
}

TEST(UEventHandlerImpl, DatabaseLockCarriesTheCallbacksRefusal) {
  UEventHandlerImpl h;
  // Static so that the lambda below can reach it without a capture and stay convertible to the
  // callback's function pointer; cleared because it outlives a single run of the test.
  static std::vector<int> calls;
  calls.clear();
  h.mEventHandlerSetLockCallback(
      [](int enter, void*, void*) {
        calls.push_back(enter);
        return enter ? 7 : 0;
      },
      nullptr);
  try {
    // The constructor turns the callback's answer 7 into a UException with that code. As
    // construction never completes, no destructor runs.
    UEventHandlerImpl::DatabaseLock lock(h, "UEventHandlerImpl::test");
    FAIL() << "no exception";
  } catch (const UException& e) {
    EXPECT_EQ(e.m_iCode, 7);
    EXPECT_NE(std::string(e.GetMessage()).find("can not acquire database lock"), std::string::npos);
  }
  EXPECT_EQ(calls, std::vector<int>{1});  // no leave after a failed enter

  // Switches to the real lock function, which gets the handler as its callback data.
  h.mEventHandlerSetLockCallback(lockEventHandlerDatabase, &h);
  std::atomic<bool> entered{false};
  std::thread other;
  {
    UEventHandlerImpl::DatabaseLock outer(h, "outer");
    { UEventHandlerImpl::DatabaseLock inner(h, "inner"); }  // re-entrant for its thread
    other = std::thread([&] {
      UEventHandlerImpl::DatabaseLock l(h, "other");
      entered = true;
    });
    // Gives the other thread time to reach the lock, which it must not get while the outer lock is
    // held.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(entered);
  }
  // Joined only after the block has released the outer lock; joining inside it would wait forever
  // for a thread that is itself waiting for that lock.
  other.join();
  EXPECT_TRUE(entered);
}

TEST(ProcessEventHandler, OneInstanceThatAnswersEvents) {
  EXPECT_EQ(GetProcessEventHandler(), static_cast<IUEventHandler*>(&GetProcessEventHandlerImpl()));
  std::int32_t closed = 9;
  UStateQueryEvent e(EVENT_TYPE_IS_SESSION_CLOSED, &closed);
  EXPECT_EQ(GetProcessEventHandler()->HandleEvent(e), 0);
  EXPECT_EQ(closed, 0);
}

}  // namespace

namespace {

TEST(UEventHandlerImpl, InstalledOperationsAnswerTheirEventsInsideTheFrame) {
  CaptureLog log;
  UEventHandlerImpl h;
  UTunnelEvent find(EVENT_TYPE_FIND_PROXY_FOR_URL);
  EXPECT_EQ(h.HandleEvent(find), 3);  // nothing installed: unknown here
  UEventHandlerImpl* seen = nullptr;
  // The operation receives the handler and the event itself, and its return value becomes the
  // answer: param 2 gives 2 + 40 = 42.
  h.setEventOperation(EVENT_TYPE_FIND_PROXY_FOR_URL, [&](UEventHandlerImpl& handler, UTunnelEvent& e) {
    seen = &handler;
    return e.param + 40;
  });
  find.param = 2;
  EXPECT_EQ(h.HandleEvent(find), 42);
  EXPECT_EQ(seen, &h);
  // Installing again replaces the earlier operation. An exception thrown by it is caught by
  // HandleEvent, logged and answered with -1.
  h.setEventOperation(EVENT_TYPE_FIND_PROXY_FOR_URL, [](UEventHandlerImpl&, UTunnelEvent&) -> int {
    throw std::runtime_error("boom");
  });
  EXPECT_EQ(h.HandleEvent(find), -1);
  EXPECT_TRUE(log.Contains("UEventHandlerImpl::HandleEvent() - EXCEPTION"));
  // A null operation uninstalls the entry, so the event is unknown again.
  h.setEventOperation(EVENT_TYPE_FIND_PROXY_FOR_URL, nullptr);
  EXPECT_EQ(h.HandleEvent(find), 3);
}

}  // namespace
