/*
 * Turns credentials into protected "Proxy-Authorization" values. A plug-in is created for a
 * scheme, given credentials through setCredentials and then asked for a value with the headers of
 * the proxy's answer. Basic finishes in one call; NTLM needs two on the same object, with
 * m_bInProgress telling which leg comes next. Both use up the credentials they were given, and
 * failures inside them are logged and come back as an empty value.
 */
#include "u_proxyauth.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "m_crypted.h"
#include "m_digest.h"
#include "m_exception.h"
#include "ntlm.h"
#include "u_httpheaderlist.h"

namespace {

// A protected text as plain text in a copy; the copy is the caller's to wipe.
CString PlainCopy(const CString& protectedText) {
  CString plain = protectedText;
  // Detaches the copy from any buffer shared with the source; otherwise decrypting in place could
  // also expose the stored password.
  plain.CopyBeforeWrite();
  UCryptedString::DecryptString(plain);
  return plain;
}

// The workstation name the authenticate message carries: the host name up to its first dot, upper case.
std::string Workstation() {
  char name[256] = {};
  // One byte less than the zeroed buffer keeps the name terminated even when it is cut short. On
  // failure the workstation name is simply empty.
  if (gethostname(name, sizeof name - 1) != 0) return {};
  std::string n(name);
  // Without a dot, find returns npos and the whole name is kept: "build7.corp" becomes "BUILD7",
  // and so does "build7".
  n = n.substr(0, n.find('.'));
  for (auto& c : n)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return n;
}

// The first "Proxy-Authenticate" value whose scheme word is NTLM; false when none.
bool FindNtlmChallenge(UHttpHeaderList& headers, CString& value) {
  CString v;
  for (int i = 0; headers.getProxyAuthenticate(i, v); ++i) {
    CString t = v;
    t.Trim();
    // The scheme word ends at the first space or tab and is compared without regard to case. A
    // bare "NTLM" with no token also matches, so the caller has to check for the token itself.
    int blank = t.FindOneOf(" \t");
    CString scheme = blank < 0 ? t : t.Left(blank);
    if (scheme.CompareNoCase("NTLM") == 0) {
      value = t;
      return true;
    }
  }
  return false;
}

}  // namespace

UIProxyAuthenticationPlugin::~UIProxyAuthenticationPlugin() { WipeString(m_csPassword); }

int UIProxyAuthenticationPlugin::setCredentials(const char* user, const char* domain, const char* password) {
  m_csUser = user;
  m_csDomain = domain;
  WipeString(m_csPassword);
  m_csPassword = password;
  // New credentials end any exchange in progress, so the next request for a value starts from the
  // beginning.
  m_bInProgress = 0;
  return 1;
}

CString UBasicProxyAuthenticationPlugin::getProxyAuthorization(const char*, const char*, UHttpHeaderList&) {
  CString value;
  try {
    // Decrypts the member itself, which is wiped once the text is joined. The credentials are
    // therefore good for one value, and setCredentials must precede each call. The domain plays no
    // part in Basic and is just cleared.
    UCryptedString::DecryptString(m_csPassword);
    CString text = m_csUser + ":" + m_csPassword;
    m_csUser.Empty();
    WipeString(m_csPassword);
    m_csDomain.Empty();
    // Built in place, so that no temporary copy of the secret is freed unwiped.
    CString encoded = Base64EncodeString(text);
    WipeString(text);
    value = "Basic ";
    value += encoded;
    WipeString(encoded);
    // The value leaves only in protected form: when encryption fails the result is empty, not the
    // readable header. User "a" with password "b" gives "Basic YTpi" before this step.
    if (!UCryptedString::EncryptString(value)) value.Empty();
  } catch (...) {
    WipeString(value);
    Q9LOG_CAUGHT("UBasicProxyAuthenticationPlugin::getProxyAuthorization",
                 "UBasicProxyAuthenticationPlugin::getProxyAuthorization() - EXCEPTION");
  }
  return value;
}

UNTLMProxyAuthenticationPlugin::UNTLMProxyAuthenticationPlugin() { m_csScheme = "NTLM"; }

UNTLMProxyAuthenticationPlugin::~UNTLMProxyAuthenticationPlugin() { resetContext(); }

// Clears the conversation's own copies only. The credentials set through setCredentials stay in
// the base class members, which lets getProxyAuthorization reset just before the first leg without
// losing them.
void UNTLMProxyAuthenticationPlugin::resetContext() {
  m_credUser.Empty();
  m_credDomain.Empty();
  WipeString(m_credPassword);
  m_bContextValid = 0;
  m_bCredentialsValid = 0;
  m_bInProgress = 0;
}

int UNTLMProxyAuthenticationPlugin::setCredentials(const char* user, const char* domain, const char* password) {
  resetContext();
  return UIProxyAuthenticationPlugin::setCredentials(user, domain, password);
}

int UNTLMProxyAuthenticationPlugin::GenClientContext(const unsigned char* input, std::size_t inputLength,
                                                     CString& outputBase64) {
  int result = 0;
  try {
    // The flag, not the presence of input, selects the leg. It is raised only after the negotiate
    // message has been made and encoded, so an exception before that does not count as a started
    // conversation.
    if (!m_bInProgress) {
      // The credentials move into the conversation and leave the plug-in.
      m_credUser = m_csUser;
      m_credDomain = m_csDomain;
      WipeString(m_credPassword);
      m_credPassword = m_csPassword;
      m_csUser.Empty();
      m_csDomain.Empty();
      WipeString(m_csPassword);
      m_bCredentialsValid = 1;
      q9ntlm::Bytes negotiate = q9ntlm::NegotiateMessage();
      Base64Encode(negotiate.data(), static_cast<int>(negotiate.size()), outputBase64);
      m_bContextValid = 1;
      m_bInProgress = 1;
    } else {
      q9ntlm::Challenge challenge;
      std::string why;
      if (!q9ntlm::ParseChallenge(input, inputLength, &challenge, &why))
        throw UException(-1, __FILE__, "UNTLMProxyAuthenticationPlugin::GenClientContext", __LINE__,
                         "UNTLMProxyAuthenticationPlugin::GenClientContext() - InitializeSecurityContext failed = "
                         "0x%x (%s)",
                         0x80090308u, why.c_str());
      q9ntlm::Identity id;
      id.user = m_credUser.str();
      id.domain = m_credDomain.str();
      CString plain = PlainCopy(m_credPassword);
      // From here the identity holds the password in plain form, so it is wiped both after success
      // and before a message failure is rethrown.
      id.password = plain.str();
      WipeString(plain);
      id.workstation = Workstation();
      q9ntlm::Bytes authenticate;
      try {
        authenticate = q9ntlm::AuthenticateMessage(challenge, id);
      } catch (const std::exception& e) {
        q9ntlm::Wipe(id.password);
        throw UException(-1, __FILE__, "UNTLMProxyAuthenticationPlugin::GenClientContext", __LINE__,
                         "UNTLMProxyAuthenticationPlugin::GenClientContext() - InitializeSecurityContext failed = "
                         "0x%x (%s)",
                         0x80090304u, e.what());
      }
      q9ntlm::Wipe(id.password);
      Base64Encode(authenticate.data(), static_cast<int>(authenticate.size()), outputBase64);
      // The conversation is complete; its credentials are not kept.
      m_credUser.Empty();
      m_credDomain.Empty();
      WipeString(m_credPassword);
      m_bCredentialsValid = 0;
      // The next call would begin a new negotiate leg, but the credentials are gone by now, so
      // setCredentials has to come first.
      m_bInProgress = 0;
    }
  } catch (const UException& e) {
    // Exceptions end here as return codes; DoAuthentication treats any code but 0 as failure and
    // drops the conversation.
    result = e.m_iCode;
    Q9LOG_CAUGHT("UNTLMProxyAuthenticationPlugin::GenClientContext",
                 "UNTLMProxyAuthenticationPlugin::GenClientContext() - EXCEPTION");
  } catch (...) {
    result = -1;
    Q9LOG_CAUGHT("UNTLMProxyAuthenticationPlugin::GenClientContext",
                 "UNTLMProxyAuthenticationPlugin::GenClientContext() - EXCEPTION");
  }
  return result;
}

CString UNTLMProxyAuthenticationPlugin::DoAuthentication(UHttpHeaderList& headers) {
  CString value;
  try {
    CString token;
    // The first leg ignores the headers, as the negotiate message does not depend on anything the
    // proxy sent.
    if (!m_bInProgress) {
      if (GenClientContext(nullptr, 0, token) != 0) {
        resetContext();
        Q9_THROW(-1, "UNTLMProxyAuthenticationPlugin::DoAuthentication",
                 "UNTLMProxyAuthenticationPlugin::DoAuthentication() - GenClientContext failure");
      }
    } else {
      // The challenge is read from the header whose scheme is NTLM, wherever it stands.
      CString header;
      CByteArray challenge;
      int blank = -1;
      if (FindNtlmChallenge(headers, header)) blank = header.FindOneOf(" \t");
      if (blank >= 0) {
        // For "NTLM YTpi" the blank is at 4, so the token is read from position 5.
        CString encoded = header.Mid(blank + 1);
        encoded.Trim();
        Base64Decode(encoded, challenge);
      }
      // Covers a missing NTLM header, a bare "NTLM" and a token that decodes to nothing. In the
      // middle of a conversation none of them can be answered, so the state is dropped and the
      // caller gets an empty value.
      if (blank < 0 || challenge.GetSize() == 0) {
        resetContext();
        Q9_THROW(-1, "UNTLMProxyAuthenticationPlugin::DoAuthentication",
                 "UNTLMProxyAuthenticationPlugin::DoAuthentication() - Wrong header from server");
      }
      if (GenClientContext(challenge.GetData(), challenge.GetSize(), token) != 0) {
        resetContext();
        Q9_THROW(-1, "UNTLMProxyAuthenticationPlugin::DoAuthentication",
                 "UNTLMProxyAuthenticationPlugin::DoAuthentication() - GenClientContext II failure");
      }
    }
    value = "NTLM " + token;
    if (!UCryptedString::EncryptString(value)) value.Empty();
  } catch (...) {
    WipeString(value);
    Q9LOG_CAUGHT("UNTLMProxyAuthenticationPlugin::DoAuthentication",
                 "UNTLMProxyAuthenticationPlugin::DoAuthentication() - EXCEPTION");
  }
  return value;
}

CString UNTLMProxyAuthenticationPlugin::getProxyAuthorization(const char*, const char*, UHttpHeaderList& headers) {
  // A new conversation starts with fresh state.
  if (!m_bInProgress) resetContext();
  return DoAuthentication(headers);
}

UIProxyAuthenticationPlugin* CreateProxyAuthenticationPlugin(const char* scheme) {
  if (!scheme) return nullptr;
  // The comparison is exact, so "ntlm" or "Basic" yields null; callers must pass the scheme in
  // upper case.
  if (std::strcmp(scheme, "NTLM") == 0) return new UNTLMProxyAuthenticationPlugin();
  if (std::strcmp(scheme, "BASIC") == 0) return new UBasicProxyAuthenticationPlugin();
  return nullptr;
}
