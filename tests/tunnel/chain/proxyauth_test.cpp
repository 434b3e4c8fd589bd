// The Basic and NTLM plug-ins: header values, credentials consumed, the NTLM legs.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "capture_log.h"
#include "m_crypted.h"
#include "m_digest.h"
#include "ntlm.h"
#include "u_httpheaderlist.h"
#include "u_proxyauth.h"

namespace {

// Feeds parsed 407 header blocks straight to the authentication plug-ins, with no connection
// involved. Passwords go in protected and header values come back protected, so the helpers
// convert on both sides of a call. Basic finishes in one call. NTLM needs two calls on the same
// object, the second with the server's challenge, and keeps its conversation state in between.
CString Protect(const char* text) {
  CString s(text);
  UCryptedString::EncryptString(s);
  return s;
}
// Decryption changes its argument in place, so it works on a copy and the caller's value stays
// protected.
std::string Plain(const CString& protectedValue) {
  CString s = protectedValue;
  UCryptedString::DecryptString(s);
  return s.str();
}
q9ntlm::Bytes Decode(const std::string& b64) {
  CByteArray bytes;
  Base64Decode(b64.c_str(), bytes);
  return q9ntlm::Bytes(bytes.GetData(), bytes.GetData() + bytes.GetSize());
}
void Parse(UHttpHeaderList& h, const std::string& block) { h.parse(block.data(), static_cast<std::uint32_t>(block.size())); }

// The example challenge of the published NTLMv2 vectors, in Base64.
const char* kChallengeB64 =
    "TlRMTVNTUAACAAAADAAMADgAAAAzgoriASNFZ4mrze8AAAAAAAAAACQAJABEAAAABgBwFwAAAA9TAGUAcgB2AGUAcgACAAwARABvAG0AYQBp"
    "AG4AAQAMAFMAZQByAHYAZQByAAAAAAA=";

// Scheme names match by exact case, so "ntlm" yields no plug-in, and a null name yields none
// either.
TEST(ProxyAuthPlugins, FactoryKnowsTwoExactSchemes) {
  std::unique_ptr<UIProxyAuthenticationPlugin> ntlm(CreateProxyAuthenticationPlugin("NTLM"));
  std::unique_ptr<UIProxyAuthenticationPlugin> basic(CreateProxyAuthenticationPlugin("BASIC"));
  ASSERT_TRUE(ntlm && basic);
  EXPECT_STREQ(ntlm->getScheme(), "NTLM");
  EXPECT_STREQ(basic->getScheme(), "BASIC");
  EXPECT_EQ(CreateProxyAuthenticationPlugin("ntlm"), nullptr);
  EXPECT_EQ(CreateProxyAuthenticationPlugin("Negotiate"), nullptr);
  EXPECT_EQ(CreateProxyAuthenticationPlugin(nullptr), nullptr);
}

// The value encodes user, colon and password; the domain CORP does not appear in it. With an empty
// password that is "alice:", or YWxpY2U6. The call empties the stored credentials, so a second
// call without new ones encodes a lone colon, Og==.
TEST(ProxyAuthPlugins, BasicUsesTheCredentialsOnce) {
  UBasicProxyAuthenticationPlugin p;
  UHttpHeaderList h;
  p.setCredentials("alice", "CORP", Protect(""));
  CString v = p.getProxyAuthorization("gw", "corp", h);
  EXPECT_NE(v.str(), "Basic YWxpY2U6");  // handed back protected
  EXPECT_EQ(Plain(v), "Basic YWxpY2U6");
  EXPECT_TRUE(p.m_csUser.IsEmpty() && p.m_csPassword.IsEmpty() && p.m_csDomain.IsEmpty());
  EXPECT_FALSE(p.isInProgress());
  EXPECT_EQ(Plain(p.getProxyAuthorization("gw", "corp", h)), "Basic Og==");
  p.setCredentials("alice", "", Protect("s3cret"));
  EXPECT_EQ(Plain(p.getProxyAuthorization("gw", "corp", h)), "Basic YWxpY2U6czNjcmV0");
}

TEST(ProxyAuthPlugins, NtlmTwoLegs) {
  UNTLMProxyAuthenticationPlugin p;
  UHttpHeaderList first;
  Parse(first, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n\r");
  p.setCredentials("User", "Domain", Protect("Password"));
  std::string leg1 = Plain(p.getProxyAuthorization("gw", "", first));
  ASSERT_EQ(leg1.compare(0, 5, "NTLM "), 0);
  // The first leg is the plain negotiate message and carries nothing about the user.
  EXPECT_EQ(Decode(leg1.substr(5)), q9ntlm::NegotiateMessage());
  EXPECT_TRUE(p.isInProgress());
  EXPECT_TRUE(p.m_csPassword.IsEmpty());  // the credentials moved into the conversation

  // The challenge stands behind another scheme's header: the NTLM one is taken.
  UHttpHeaderList second;
  Parse(second, std::string("HTTP/1.1 407 x\r\nProxy-Authenticate: Negotiate abcd\r\nProxy-Authenticate: NTLM ") +
                    kChallengeB64 + "\r\n\r");
  std::string leg2 = Plain(p.getProxyAuthorization("gw", "", second));
  ASSERT_EQ(leg2.compare(0, 5, "NTLM "), 0);
  q9ntlm::Bytes msg = Decode(leg2.substr(5));
  // The fixed offsets read below need at least 64 bytes.
  ASSERT_GE(msg.size(), 64u);
  EXPECT_EQ(msg[8], 3);  // an authenticate message
  // The user name's length is read from the low byte at 36 and its offset from two little-endian
  // bytes at 40. "User" takes 8 bytes in UTF-16, so the low byte is enough.
  std::size_t userLen = msg[36], userOff = msg[40] | (msg[41] << 8);
  EXPECT_EQ(q9ntlm::Bytes(msg.begin() + userOff, msg.begin() + userOff + userLen), q9ntlm::Utf16Le("User"));
  // The second leg ends the conversation on the client's side, before any verdict from the server.
  EXPECT_FALSE(p.isInProgress());
}

// The same header list serves both calls. A bare NTLM header is right for starting a conversation,
// but in the second leg a challenge token is required, so the result is empty and the conversation
// ends.
TEST(ProxyAuthPlugins, NtlmChallengeWithoutTokenIsAWrongHeader) {
  CaptureLog log;
  UNTLMProxyAuthenticationPlugin p;
  UHttpHeaderList h;
  Parse(h, "HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM\r\n\r");
  p.setCredentials("u", "", Protect("p"));
  ASSERT_FALSE(p.getProxyAuthorization("gw", "", h).IsEmpty());
  EXPECT_TRUE(p.getProxyAuthorization("gw", "", h).IsEmpty());
  EXPECT_FALSE(p.isInProgress());
  bool logged = false;
  for (const auto& l : log.lines) logged |= l.find("Wrong header from server") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST(ProxyAuthPlugins, NtlmMalformedChallengeFailsTheSecondLeg) {
  CaptureLog log;
  UNTLMProxyAuthenticationPlugin p;
  UHttpHeaderList h;
  // The token is the first 16 characters of kChallengeB64. They decode to 12 bytes, so the
  // challenge breaks off early.
  Parse(h, "HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM TlRMTVNTUAACAAAA\r\n\r");
  p.setCredentials("u", "", Protect("p"));
  p.getProxyAuthorization("gw", "", h);
  EXPECT_TRUE(p.getProxyAuthorization("gw", "", h).IsEmpty());
  EXPECT_FALSE(p.isInProgress());
  // A failed second leg also drops the credentials, so a retry has to set new ones.
  EXPECT_EQ(p.m_bCredentialsValid, 0);
}

// Setting credentials between the two legs discards the half-finished context; otherwise a
// challenge could be answered for the previous user. The empty header list is enough for the first
// leg.
TEST(ProxyAuthPlugins, NewCredentialsEndAConversation) {
  UNTLMProxyAuthenticationPlugin p;
  UHttpHeaderList h;
  p.setCredentials("u", "", Protect("p"));
  p.getProxyAuthorization("gw", "", h);
  ASSERT_TRUE(p.isInProgress());
  p.setCredentials("v", "", Protect("q"));
  EXPECT_FALSE(p.isInProgress());
  EXPECT_EQ(p.m_bContextValid, 0);
}

}  // namespace
