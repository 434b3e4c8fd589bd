/*
 * Checks the object that answers the questions of a download: which window may show a dialog, what
 * to do about a certificate problem, which credentials and headers to send and whether session
 * cookies are allowed. The tests set its options directly and then call it as the download system
 * would, through its own methods or through QueryService. The silent and interactive settings
 * together decide whether a dialog may appear. Strings handed to the download system come from the
 * COM task allocator, credentials for other callers are BSTRs, and the caller frees both.
 */
#include <gtest/gtest.h>

#include "BindSecurityMgr.h"
#include "capture_log.h"
#include "win/codepage.h"
#include "wininet/wininet.h"

namespace {

class BindSecurityTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CreateBindSecurityMgr(&mgr_), S_OK); }
  // Gives back the reference from creation; GetUnknown itself adds none.
  void TearDown() override { mgr_->GetUnknown()->Release(); }
  bool Logged(const std::string& text) const { return log_.Contains(text); }
  CaptureLog log_;
  UBindSecurityMgrImpl* mgr_ = nullptr;
  // Only handed through and compared, so it need not be a real window.
  HWND owner_ = reinterpret_cast<HWND>(0x1234);
};

TEST_F(BindSecurityTest, WindowsAndDialogsFollowSilentAndInteractive) {
  HWND w = nullptr;
  EXPECT_EQ(mgr_->GetWindow(IID_IHttpSecurity, nullptr), E_INVALIDARG);
  ASSERT_EQ(mgr_->GetWindow(IID_IHttpSecurity, &w), S_OK);
  EXPECT_EQ(w, nullptr) << "no owner: the desktop";
  mgr_->SetOwnerWindow(owner_);
  ASSERT_EQ(mgr_->GetWindow(IID_IAuthenticate, &w), S_OK);
  EXPECT_EQ(w, owner_);
  EXPECT_EQ(mgr_->OnSecurityProblem(12045), S_FALSE) << "with a user interface the system decides";

  // Being silent has its own answers: no window at all, marked by INVALID_HANDLE_VALUE and
  // S_FALSE, and an abort for a certificate problem. A request for a client certificate is the
  // exception and is retried, because it can be answered without a dialog.
  mgr_->SetSilent(1);
  EXPECT_EQ(mgr_->GetWindow(IID_IHttpSecurity, &w), S_FALSE);
  EXPECT_EQ(w, INVALID_HANDLE_VALUE);
  EXPECT_EQ(mgr_->OnSecurityProblem(12045), E_ABORT);
  EXPECT_EQ(mgr_->OnSecurityProblem(ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED), RPC_E_RETRY);
  EXPECT_TRUE(Logged("Silent flag set, client cert requested"));
  LPWSTR user = nullptr, password = nullptr;
  // With no credentials set the call still succeeds. The null window is what keeps a dialog from
  // appearing.
  ASSERT_EQ(mgr_->Authenticate(&w, &user, &password), S_OK);
  EXPECT_EQ(w, nullptr);

  // Once the session is established, no download shows a dialog, silent or not.
  mgr_->SetSilent(0);
  mgr_->SetInteractive(false);
  EXPECT_EQ(mgr_->GetWindow(IID_IHttpSecurity, &w), S_FALSE);
  EXPECT_EQ(mgr_->OnSecurityProblem(12045), E_ABORT);
  EXPECT_EQ(mgr_->Authenticate(nullptr, &user, &password), E_ACCESSDENIED);
  EXPECT_TRUE(Logged("Invalid arguments"));
}

TEST_F(BindSecurityTest, AuthenticateHandsOutTheProxyCredentials) {
  HWND w;
  LPWSTR user = nullptr, password = nullptr;
  ASSERT_EQ(mgr_->Authenticate(&w, &user, &password), S_OK);
  EXPECT_EQ(user, nullptr);
  EXPECT_EQ(password, nullptr);
  CComBSTR u1(u"u1"), d1(u"D1"), empty(u"");
  // A null domain and an empty password are both left out: the user name comes without a
  // backslash, and the password stays a null pointer, not an empty string.
  mgr_->SetProxyCredentials(u1, nullptr, empty);
  ASSERT_EQ(mgr_->Authenticate(&w, &user, &password), S_OK);
  EXPECT_EQ(std::u16string(user), u"u1");
  EXPECT_EQ(password, nullptr) << "an empty password is none";
  CoTaskMemFree(user);
  CComBSTR secret(u"pa55");
  mgr_->SetProxyCredentials(u1, d1, secret);
  ASSERT_EQ(mgr_->Authenticate(&w, &user, &password), S_OK);
  EXPECT_EQ(std::u16string(user), u"D1\\u1");
  EXPECT_EQ(std::u16string(password), u"pa55");
  CoTaskMemFree(user);
  CoTaskMemFree(password);
  // The out parameter already holds a string, which the call must free before it stores its own.
  BSTR held = SysAllocString(u"left over");
  ASSERT_EQ(mgr_->GetProxyCredentials(nullptr, nullptr, &held), S_OK) << "what the out held is freed";
  // The proxy password is handed out in its protected form here, unlike in Authenticate. The
  // length comes from SysStringLen, so the search covers the whole BSTR even if it has a null
  // character inside.
  EXPECT_EQ(std::u16string(held, SysStringLen(held)).find(u"pa55"), std::u16string::npos);
  SysFreeString(held);

  // The logon credentials are kept protected too, and handed out in clear.
  CComBSTR logonUser(u"alice"), logonPassword(u"w0rd");
  mgr_->SetLogonCredentials(logonUser, logonPassword);
  BSTR lu = nullptr, lp = nullptr;
  ASSERT_EQ(mgr_->GetLogonCredentials(&lu, &lp), S_OK);
  EXPECT_EQ(std::u16string(lu), u"alice");
  EXPECT_EQ(std::u16string(lp), u"w0rd");
  SysFreeString(lu);
  SysFreeString(lp);
}

TEST_F(BindSecurityTest, HeadersServicesAndSessionCookies) {
  // Starts out as a bad pointer to prove that the call clears it when there are no headers to add;
  // a caller would otherwise try to free it.
  LPWSTR extra = reinterpret_cast<LPWSTR>(1);
  ASSERT_EQ(mgr_->BeginningTransaction(u"https://gw", u"", 0, &extra), S_OK);
  EXPECT_EQ(extra, nullptr);
  CComBSTR headers(u"X-Q9: 1\r\n");
  mgr_->SetAdditionalHeaders(headers);
  ASSERT_EQ(mgr_->BeginningTransaction(u"https://gw", u"", 0, &extra), S_OK);
  EXPECT_EQ(std::u16string(extra), u"X-Q9: 1\r\n");
  CoTaskMemFree(extra);
  EXPECT_EQ(mgr_->BeginningTransaction(u"https://gw", u"", 0, nullptr), S_OK);
  extra = reinterpret_cast<LPWSTR>(1);
  EXPECT_EQ(mgr_->OnResponse(200, u"", u"", &extra), S_OK);
  EXPECT_EQ(extra, nullptr);

  // One object stands behind all five services, so each of them must lead to the same IUnknown.
  for (const IID* service : {&IID_IHttpSecurity, &IID_IAuthenticate, &IID_IHttpNegotiate, &IID_IWindowForBindingUI,
                             &IID_IInternetSecurityManager}) {
    CComPtr<IUnknown> p;
    EXPECT_EQ(mgr_->QueryService(*service, IID_IUnknown, reinterpret_cast<void**>(&p)), S_OK);
    EXPECT_EQ(p.get(), mgr_->GetUnknown());
  }
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(mgr_->QueryService(IID_IDispatch, IID_IUnknown, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(mgr_->QueryService(IID_IAuthenticate, IID_IUnknown, nullptr), E_POINTER);
  CComPtr<UBindSecurityMgrOptions> options;
  EXPECT_EQ(mgr_->GetUnknown()->QueryInterface(IID_UBindSecurityMgrOptions, reinterpret_cast<void**>(&options)), S_OK);

  // Filled with nines so that the zeros of an allowed action can only have been written by the
  // call.
  BYTE policy[4] = {9, 9, 9, 9};
  EXPECT_EQ(mgr_->ProcessUrlAction(u"https://gw", URLACTION_COOKIES_SESSION, policy, 4, nullptr, 0, 0, 0), S_OK);
  EXPECT_EQ(policy[0] | policy[1] | policy[2] | policy[3], 0) << "allowed";
  // The answer takes four bytes. With room for only two the object writes nothing it could not
  // finish and leaves the decision to the default.
  EXPECT_EQ(mgr_->ProcessUrlAction(u"https://gw", URLACTION_COOKIES_SESSION, policy, 2, nullptr, 0, 0, 0),
            INET_E_DEFAULT_ACTION);
  EXPECT_EQ(mgr_->ProcessUrlAction(u"https://gw", 0x1A04, policy, 4, nullptr, 0, 0, 0), INET_E_DEFAULT_ACTION);
  DWORD zone;
  EXPECT_EQ(mgr_->MapUrlToZone(u"https://gw", &zone, 0), INET_E_DEFAULT_ACTION);

  LONG v = 0;
  EXPECT_EQ(mgr_->GetSilent(nullptr), E_INVALIDARG);
  EXPECT_EQ(mgr_->GetUpdateFlags(nullptr), E_INVALIDARG);
  EXPECT_EQ(mgr_->GetOwnerWindow(nullptr), E_POINTER);
  EXPECT_EQ(mgr_->GetClientCertificateHash(nullptr), E_POINTER);
  mgr_->SetUpdateFlags(3);
  mgr_->GetUpdateFlags(&v);
  EXPECT_EQ(v, 3);
  CComBSTR hash(u"C0FFEE");
  mgr_->SetClientCertificateHash(hash);
  mgr_->SetSilent(1);
  // With a thumbprint set, even the silent mode logs a different line. Its capital C keeps the
  // check from matching the message about the silent flag.
  mgr_->OnSecurityProblem(ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED);
  EXPECT_TRUE(Logged("Client cert requested"));
}

}  // namespace
