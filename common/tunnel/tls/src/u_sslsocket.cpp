/*
 * Runs a TLS client session over another channel: plaintext given to Write leaves as records, and
 * bytes from the transport come back through Read as plaintext. Open must succeed first; it shakes
 * hands, has the event handler judge the server's certificate and sizes the buffers. Received
 * bytes pass from the raw buffer through the engine into the decrypted buffer, and callers are
 * served from there. The same path handles key updates, renegotiation and the end of the session.
 * The context, the two fill counts and the stored read error are the state these steps share.
 */
#include "u_sslsocket.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "m_exception.h"
#include "m_log.h"
#include "m_registry.h"
#include "tls/chain.h"
#include "tls/oidinfo.h"
#include "u_certevents.h"
#include "win/codepage.h"

using namespace q9tls;

#define Q9_TLS_THROW(function, code, ...) throw UException((code), __FILE__, (function), __LINE__, __VA_ARGS__)

namespace {

// Limits one read, not the whole handshake: the loop empties the buffer at each engine step, so a
// longer flight from the server passes through in several rounds.
constexpr int kHandshakeBuffer = 65536;
constexpr int kDecryptedStart = 65536;
constexpr std::uint32_t kGrowBy = 16384 + 100;  // one record's plaintext and the margin

const USSLSocket::AlgInfo kAlgTable[] = {
    {0x8001, "md2", 128},          {0x8002, "MD4", 128},          {0x8003, "md5", 128},
    {0x8004, "SHA", 160},          {0x660E, "aes128", 128},       {0x660F, "AES192", 192},
    {0x6610, "aes256", 256},       {0x6611, "AES", 128},          {0x800C, "sha256", 256},
    {0x800D, "SHA384", 384},       {0x800E, "sha512", 512},       {0x6601, "DES", 56},
    {0x6609, "3des112", 112},      {0x6603, "3DES", 0},           {0x6604, "desx", 0},
    {0x6602, "RC2", 0},            {0x6801, "rc4", 0},            {0x660D, "RC5", 0},
    {0x8009, "HMAC", 0},           {0xAA01, "DH", 0},             {0xAA02, "ESDH", 0},
    {0x8005, "MAC", 0},            {0x2400, "RSA_SIGN", 0},       {0x2200, "DSS", 0},
    {0x800B, "OWF", 0},            {0xAA05, "ECDH", 0},           {0x2000, "NO_SIGN", 0},
    {0xA400, "RSA_KEYX", 0},       {0xAA03, "AGREEDKEY_ANY", 0},  {0xA003, "HUGHES_MD5", 0},
    {0x660C, "CYLINK_MEK", 128},   {0x8008, "SSL3_SHAMD5", 0},    {0x4C01, "SSL3_MASTER", 0},
    {0x4C02, "SCHANNEL_MASTER_HASH", 0}, {0x4C03, "SCHANNEL_MAC_KEY", 0}, {0x4C07, "SCHANNEL_ENC_KEY", 0},
    {0x4C04, "PCT1_MASTER", 0},    {0x4C05, "SSL2_MASTER", 0},    {0x4C06, "TLS1_MASTER", 0},
    {0x800A, "TLS1PRF", 0},        {0xA001, "ECMQV", 0},          {0x2203, "ECDSA", 0},
    {0x660A, "SKIPJACK", 0},       {0x660B, "TEK", 0},            {0xAA04, "KEA_KEYX", 0},
    {0x6802, "SEAL", 0},
};

// The length -1 makes both calls include the terminating zero, so "AES" gives n = 4 and
// ReleaseBuffer can find the end of the text. A failed conversion gives an empty string.
CString Narrow(const std::u16string& w) {
  if (w.empty()) return CString();
  int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0);
  CString s;
  if (n > 0) {
    char* buf = s.GetBuffer(n);
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, buf, n);
    s.ReleaseBuffer();
  }
  return s;
}

CString Decimal(std::uint32_t v) { return SFormat("%u", v); }

}  // namespace

USSLSocket::USSLSocket(IUChannel* transport) : IUChannelImpl(transport) {
  // Open, Read, Write and Close use the transport without a check of their own, so a null one is
  // refused here.
  if (!transport) Q9_TLS_THROW("USSLSocket::USSLSocket", -1, "USSLSocket::USSLSocket - a_transport should not be NULL");
  m_credDesc = CredentialsDescription{};
  CreateCredentials();
}

// Ends the session without telling the server; a caller that wants a close notify sent must call
// Shutdown with 1 or 2 before.
USSLSocket::~USSLSocket() {
  m_bOpened = false;
  m_bClientCertAsked = false;
  if (m_iTransport) m_iTransport->Close();
  m_context.reset();
  m_credentials.reset();
}

void USSLSocket::CreateCredentials() {
  try {
    // TLS 1.0 and 1.1 only for an old gateway that needs them.
    m_credDesc.allowLegacy = GetRemoteAccessDWORD("AllowLegacyTls", 0) == 1;
    // Manual validation leaves the verdict on the server's certificate to ClientHandshakeLoop,
    // which asks the event handler. Without default credentials no client certificate is picked
    // silently; GetNewClientCredentials gets one when the server asks.
    m_credDesc.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    SECURITY_STATUS st = SEC_E_OK;
    m_credentials = Credentials::Acquire(m_credDesc, &st);
    if (!m_credentials) {
      m_iErrorCode = st;
      Q9_TLS_THROW("USSLSocket::CreateCredentials", st,
                   "USSLSocket::CreateCredentials() - Error 0x%x returned by AcquireCredentialsHandle\n",
                   static_cast<unsigned>(st));
    }
  } catch (...) {
    Q9LOG_CAUGHT("USSLSocket::CreateCredentials", "USSLSocket::CreateCredentials() - EXCEPTION");
    // Passed on so that construction fails: without credentials no handshake could start.
    throw;
  }
}

int USSLSocket::writeToTransport(const unsigned char* bytes, int count) { return m_iTransport->Write(bytes, 0, count); }

int USSLSocket::readFromTransport(unsigned char* buffer, int room) {
  // A full buffer counts as "nothing arrived", not as an error, and the transport is not asked to
  // read into no room.
  if (room < 1) return 0;
  return m_iTransport->Read(buffer, room);
}

// Brings up the transport, then the TLS session, and reports a UException as its code. A failed
// handshake returns -1, while its own code stays in m_iErrorCode.
int USSLSocket::Open() {
  int result = 0;
  try {
    m_iErrorCode = 0;
    m_csErrorText.Empty();
    // ReadToBuffer stores the first transport error here and stops reading from then on. Only Open
    // clears it, so a reopened channel could read nothing without this line.
    m_iReadError = 0;
    if (!m_iTransport->isOpened() && m_iTransport->Open() < 0)
      Q9_TLS_THROW("USSLSocket::Open", -1, "USSLSocket::Open() - m_iTransport->Open() error");
    // Close keeps the context, so one left from an earlier session is dropped here. Otherwise the
    // test below would take it for a live session and skip the handshake.
    if (!m_bOpened && m_context) m_context.reset();
    if (!m_context) {
      int r = PerformClientHandshake(m_csServerName);
      if (r != 0) {
        m_iErrorCode = r;
        Q9_TLS_THROW("USSLSocket::Open", -1, "USSLSocket::Open() - PerformClientHandshake error (code=%d)", r);
      }
    } else {
      Q9LOG_WARN("USSLSocket::Open()", "already has context");
    }
  } catch (const UBreakException&) {
  } catch (const UException& e) {
    result = e.m_iCode;
    Q9LOG_CAUGHT("USSLSocket::Open", "USSLSocket::Open() - EXCEPTION");
  } catch (...) {
    result = -1;
    Q9LOG_CAUGHT("USSLSocket::Open", "USSLSocket::Open() - EXCEPTION");
  }
  m_bOpened = result == 0;
  // Close also clears m_bClientCertAsked, so the next attempt may ask for a client certificate
  // again.
  if (result < 0) Close();
  // Application data that came with the last handshake message waits in the
  // engine: make it readable now, so isAvailable sees it.
  if (m_bOpened && m_context) DecryptReceived(0);
  return result;
}

// Sends the opening message and leaves the rest to ClientHandshakeLoop. A nonzero return comes
// with the context already deleted; a failure in PrepareBuffers is thrown on to Open instead.
int USSLSocket::PerformClientHandshake(const CString& target) {
  int result = 0;
  try {
    std::vector<unsigned char> token;
    SECURITY_STATUS st = SEC_E_OK;
    m_context = Context::Initialize(m_credentials, target.GetString(), &token, &st);
    if (!m_context)
      Q9_TLS_THROW("USSLSocket::PerformClientHandshake", st,
                   "USSLSocket::PerformClientHandshake() -  Error %d returned by InitializeSecurityContext (1)\n", st);
    if (!token.empty() && writeToTransport(token.data(), static_cast<int>(token.size())) != static_cast<int>(token.size()))
      Q9_TLS_THROW("USSLSocket::PerformClientHandshake", -1,
                   "USSLSocket::PerformClientHandshake() - Error sending data to server (1)\n");
  } catch (const UException& e) {
    result = e.m_iCode;
    Q9LOG_CAUGHT("USSLSocket::PerformClientHandshake", "USSLSocket::PerformClientHandshake() - EXCEPTON");
    m_context.reset();
    return result;
  }
  result = ClientHandshakeLoop(true);
  // Record sizes are known only after the handshake. The false drops plaintext left from an
  // earlier session, which must not mix with the new one.
  if (result == 0) PrepareBuffers(false);
  return result;
}

// Feeds the server's bytes to the engine and sends what the engine answers, until the handshake
// ends. With readFirst true it waits for the server before the first engine step; with false the
// engine steps once without input. Returns 0, or a nonzero code with the context deleted.
int USSLSocket::ClientHandshakeLoop(bool readFirst) {
  const char* fn = "USSLSocket::ClientHandshakeLoop()";
  SECURITY_STATUS status = SEC_I_CONTINUE_NEEDED;
  int result = status;
  try {
    AutoMemory work(kHandshakeBuffer);
    if (!work.get()) Q9_TLS_THROW(fn, -1, "USSLSocket::ClientHandshakeLoop() - Out of memory (1)\n");
    int fill = 0;
    std::vector<unsigned char> out;
    while (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_INCOMPLETE_MESSAGE ||
           status == SEC_I_INCOMPLETE_CREDENTIALS) {
      if (fill == 0 || status == SEC_E_INCOMPLETE_MESSAGE) {
        if (!readFirst) {
          readFirst = true;
        } else {
          if (fill >= kHandshakeBuffer) Q9_THROW(-1, fn, "run out of buffer");
          // The clock starts anew for each read, so the limit holds for one wait and not for the
          // whole handshake. The unsigned difference survives a wrap of the tick counter: from
          // 0xFFFFFF00 to 0x100 it is 0x200, or 512 ms. A negative isAvailable also ends the wait,
          // and the Read that follows tells whether the transport failed.
          DWORD start = GetTickCount();
          while (m_iTransport->isAvailable(100) == 0) {
            if (GetTickCount() - start > kHandshakeTimeout)
              Q9_TLS_THROW(fn, result, "USSLSocket::ClientHandshakeLoop() - handshake waiting timeout\n");
          }
          int n = m_iTransport->Read(work.bytes() + fill, kHandshakeBuffer - fill);
          if (n < 0) {
            result = -1;
            Q9_TLS_THROW(fn, -1, "USSLSocket::ClientHandshakeLoop() - Error reading data from server\n");
          }
          fill += n;
        }
      }
      // The engine takes every byte offered; nothing comes back as extra.
      status = m_context->Continue(m_credentials, work.bytes(), static_cast<std::size_t>(fill), &out);
      fill = 0;
      result = status;
      // Sent before the status is examined, because the step that completes the handshake can also
      // produce a last message which the server still needs.
      if (!out.empty()) {
        int sent = writeToTransport(out.data(), static_cast<int>(out.size()));
        if (sent != static_cast<int>(out.size())) {
          result = -1;
          Q9_TLS_THROW(fn, -1, "USSLSocket::ClientHandshakeLoop() - Error sending data to server (2) sent=%d\n", sent);
        }
      }
      if (status == SEC_E_OK) {
        Q9LOG_DETAIL(fn, "Handshake was successful");
        PCCERT_CONTEXT cert = m_context->PeerCertificateContext();
        if (!cert)
          Q9_TLS_THROW(fn, -1,
                       "USSLSocket::ClientHandshakeLoop() - Error 0x%x returned by QueryContextAttributesW(SERVER_CERTIFICATE)\n",
                       static_cast<unsigned>(SEC_E_INVALID_HANDLE));
        // Reached after each completed handshake, a renegotiation included. The certificate is
        // freed before the answer is acted on, so the throw below does not leak it. Any answer but
        // 0 ends the session.
        int answer = uEventHandlerVerifySSLCert(m_pEventHandler, m_csServerName.GetString(), cert);
        q9crypt::CertFreeCertificateContext(cert);
        if (answer != 0) {
          result = answer;
          Q9_TLS_THROW(fn, answer, "USSLSocket::ClientHandshakeLoop() - Certificate was not validated\n");
        }
        return 0;
      }
      if (status == SEC_I_INCOMPLETE_CREDENTIALS) {
        GetNewClientCredentials();
        // The status is reset by hand to keep the loop going, and readFirst = false lets the
        // engine go on at once with the credentials now held. Waiting for a read here could stall,
        // as the server may be waiting for our answer.
        status = SEC_I_CONTINUE_NEEDED;
        readFirst = false;
        continue;
      }
      if (status < 0) {
        if (status == SEC_E_ALGORITHM_MISMATCH)
          Q9LOG_ERROR(fn,
                      "- Error SEC_E_ALGORITHM_MISMATCH returned by InitializeSecurityContext: The client and server "
                      "cannot communicate, because they do not possess a common algorithm.");
        Q9LOG_DETAIL(fn, m_context->lastErrorText().c_str());
        Q9_TLS_THROW(fn, status, "USSLSocket::ClientHandshakeLoop() - Error 0x%x returned by InitializeSecurityContext (2)\n",
                     static_cast<unsigned>(status));
      }
    }
  } catch (const UException&) {
    Q9LOG_CAUGHT("USSLSocket::ClientHandshakeLoop", "USSLSocket::ClientHandshakeLoop() - EXCEPTION");
  } catch (...) {
    result = -1;
    Q9LOG_CAUGHT("USSLSocket::ClientHandshakeLoop", "USSLSocket::ClientHandshakeLoop() - EXCEPTION");
  }
  m_context.reset();
  // A missing server certificate is thrown while result still holds 0 from the successful status.
  // Without the -1 that failure would be returned as success.
  return result != 0 ? result : -1;
}

// Lets the event handler pick a client certificate and replaces m_credentials with a set built on
// the choice. Failures are logged and not passed on: the handshake then continues with the old
// credentials.
void USSLSocket::GetNewClientCredentials() {
  const char* fn = "USSLSocket::GetNewClientCredentials()";
  // After one successful round the choice is kept, so a renegotiation does not ask the user again.
  // The flag is set only at the end, so a failed round may be repeated; Close clears it.
  if (m_bClientCertAsked) return;
  PCCERT_CONTEXT cert = nullptr;
  try {
    if (!m_context) Q9_THROW(-1, fn, "Invalid context handle\n");
    IssuerList names = m_context->AcceptedIssuers();
    std::vector<CERT_NAME_BLOB> blobs;
    // The blobs point into names and issuers points into blobs, so both must live until the
    // handler has returned.
    for (auto& n : names) blobs.push_back({static_cast<DWORD>(n.size()), n.data()});
    SecPkgContext_IssuerListInfoEx issuers{blobs.empty() ? nullptr : blobs.data(), static_cast<DWORD>(blobs.size())};
    // The machine's store for the system account (root here), the user's otherwise.
    DWORD location = geteuid() == 0 ? q9crypt::CERT_SYSTEM_STORE_LOCAL_MACHINE : q9crypt::CERT_SYSTEM_STORE_CURRENT_USER;
    int answer = uEventHandlerSelectClientCert(m_pEventHandler, &m_csServerName, &issuers, location, &cert);
    Q9LOG_DETAIL(fn, "uEventHandlerSelectClientCert return", static_cast<unsigned>(answer),
                 static_cast<const void*>(cert));
    // Changes are made on a copy. Only the flags go back to m_credDesc, and only once the new
    // credentials exist, so a failure leaves the old state whole.
    CredentialsDescription d = m_credDesc;
    // An answer of 0 without a certificate is treated like a refusal: new credentials are still
    // made, explicitly without a certificate.
    if (answer == 0 && cert) {
      d.dwFlags &= ~SCH_CRED_NO_DEFAULT_CREDS;
      q9tls::UseClientCertificate(&d, cert);
    } else {
      d.dwFlags |= SCH_CRED_NO_DEFAULT_CREDS;
      q9tls::UseClientCertificate(&d, nullptr);
    }
    SECURITY_STATUS st = SEC_E_OK;
    std::shared_ptr<Credentials> fresh = Credentials::Acquire(d, &st);
    if (!fresh)
      Q9_TLS_THROW(fn, st, "USSLSocket::GetNewClientCredentials() - Error 0x%x returned by AcquireCredentialsHandle\n",
                   static_cast<unsigned>(st));
    m_credentials = fresh;  // holds its own references to the certificate and key
    m_credDesc.dwFlags = d.dwFlags;
    Q9LOG_DETAIL(fn, "new schannel credential created");
    m_bClientCertAsked = true;
  } catch (...) {
    Q9LOG_CAUGHT("USSLSocket::GetNewClientCredentials", "USSLSocket::GetNewClientCredentials() - EXCEPTION");
  }
  // The handler gave us a duplicate: released here, or it would never be.
  if (cert) q9crypt::CertFreeCertificateContext(cert);
}

// Needs a context with a finished handshake, since the sizes come from it. The raw buffer gets
// room for one full record: header, message and trailer. With keepPlaintext true, plaintext not
// yet read keeps its buffer and its count.
void USSLSocket::PrepareBuffers(bool keepPlaintext) {
  m_streamSizes = m_context->Sizes();
  std::uint32_t n = m_streamSizes.cbHeader + m_streamSizes.cbMaximumMessage + m_streamSizes.cbTrailer;
  m_sendBuffer.clear();
  m_sendBuffer.reserve(n);
  m_amRawInputBuffer.malloc(n);
  if (!keepPlaintext || m_iDecryptedCount == 0) {
    m_amDecryptedBuffer.malloc(kDecryptedStart);
    m_iDecryptedCount = 0;
  }
  if (!m_amRawInputBuffer.get() || !m_amDecryptedBuffer.get())
    Q9_TLS_THROW("USSLSocket::PrepareBuffers", -1, "USSLSocket::PrepareBuffers() - error malloc() = %d",
                 static_cast<int>(GetLastError()));
  // Loses nothing after a renegotiation: DecryptReceived has already handed all raw bytes to the
  // engine.
  m_iRawCount = 0;
}

// The close notify has to go out before the transport closes; a failure to send it stops neither
// the closing nor the deletion of the context. m_bOpened stays true, so a later Write, or a Read
// with no plaintext left, answers -2 and not -1.
int USSLSocket::DisconnectFromServer() {
  const char* fn = "USSLSocket::DisconnectFromServer()";
  int code = 0;
  try {
    if (m_context) {
      std::vector<unsigned char> token;
      SECURITY_STATUS st = m_context->Shutdown(&token);
      if (st < 0)
        Q9_TLS_THROW(fn, st, "USSLSocket::DisconnectFromServer()  - Error 0x%x returned by ApplyControlToken",
                     static_cast<unsigned>(st));
      if (token.empty()) Q9_TLS_THROW(fn, -1, "USSLSocket::DisconnectFromServer()  - pbMessage is empty");
      if (writeToTransport(token.data(), static_cast<int>(token.size())) != static_cast<int>(token.size()))
        Q9_TLS_THROW(fn, -1, "USSLSocket::DisconnectFromServer()  - Error %d sending close notify", st);
    }
  } catch (const UException& e) {
    code = e.m_iCode;
    Q9LOG_CAUGHT("USSLSocket::DisconnectFromServer", "USSLSocket::DisconnectFromServer() - EXCEPTION");
  }
  m_iTransport->Close();
  m_context.reset();
  return code;
}

int USSLSocket::Close() {
  m_bOpened = false;
  m_bClientCertAsked = false;
  m_iTransport->Close();
  return 0;
}

int USSLSocket::Shutdown(int how) {
  if (how == 1 || how == 2) DisconnectFromServer();
  return m_iTransport->Shutdown(how);
}

int USSLSocket::isAvailable(int milliseconds) {
  if (!m_bOpened) {
    Q9LOG_DETAIL("USSLSocket::isAvailable()", "is not opened");
    return -1;
  }
  // The transport knows nothing of plaintext already decrypted, so a caller could wait for data
  // that is here. A 1 from the transport promises raw bytes only: Read may still return 0 when the
  // record is incomplete.
  if (m_iDecryptedCount > 0) return 1;
  return m_iTransport->isAvailable(milliseconds);
}

int USSLSocket::Write(const void* buffer, int offset, int length) {
  const char* fn = "USSLSocket::Write()";
  if (!m_bOpened) {
    Q9LOG_ERROR(fn, "is not open");
    return -1;
  }
  if (!m_context) {
    Q9LOG_ERROR(fn, "can not write\n");
    return -2;
  }
  try {
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    int remaining = length;
    while (remaining > 0) {
      // With a maximum of 16384, a length of 40000 goes out as 16384, 16384 and 7232 bytes; the
      // third chunk starts at offset + 32768. A length of 0 sends nothing and returns 0.
      int chunk = std::min<int>(remaining, static_cast<int>(m_streamSizes.cbMaximumMessage));
      SECURITY_STATUS st = m_context->Encrypt(bytes + offset + length - remaining, static_cast<std::size_t>(chunk),
                                              &m_sendBuffer);
      if (st < 0) {
        m_iErrorCode = st;
        Q9_THROW(-1, fn, "EncryptMessage() returned error", SFormat("%ld", static_cast<long>(st)));
      }
      int n = static_cast<int>(m_sendBuffer.size());
      int sent = writeToTransport(m_sendBuffer.data(), n);
      // Part of a record is of no use to the server, so a short write is a failure and not a
      // partial success. The caller gets -1 even when earlier chunks have gone out, and
      // m_bytesWritten then counts none of them.
      if (sent != n)
        Q9_THROW(-1, fn, "Error sending data to server, sent less bytes than requested(3) (error, sent)",
                 SFormat("%d", static_cast<int>(GetLastError())), SFormat("%d", sent));
      remaining -= chunk;
    }
    m_bytesWritten += static_cast<std::uint64_t>(length);
    return length;
  } catch (...) {
    Q9LOG_CAUGHT("USSLSocket::Write", "USSLSocket::Write::EXCEPTION!!!");
  }
  return -1;
}

int USSLSocket::Read(void* buffer, int length) {
  try {
    if (!buffer && length > 0) return -1;
    int r = 0;
    // The transport is touched only when no plaintext is left over from an earlier call.
    if (m_iDecryptedCount == 0) r = ReadToBuffer();
    int answer = r;
    // Plaintext goes before a transport error: what was decrypted is delivered now, and the error
    // kept in m_iReadError is returned once the buffer is empty.
    if (m_iDecryptedCount > 0) {
      // With 25 bytes held and 10 asked for, 10 are copied and the other 15 move to the front for
      // the next call.
      int n = std::min(m_iDecryptedCount, length);
      std::memcpy(buffer, m_amDecryptedBuffer.bytes(), static_cast<std::size_t>(n));
      std::memmove(m_amDecryptedBuffer.bytes(), m_amDecryptedBuffer.bytes() + n,
                   static_cast<std::size_t>(m_iDecryptedCount - n));
      m_iDecryptedCount -= n;
      m_bytesRead += static_cast<std::uint64_t>(n);
      answer = n;
    }
    if (answer > length) {
      Q9LOG_ERROR("USSLSocket::Read()", "we read more than we were asked to", answer, length);
      answer = -1;
    }
    return answer;
  } catch (const UException& e) {
    Q9LOG_CAUGHT("USSLSocket::Read", "USSLSocket::Read:EXCEPTION!!!!");
    return e.m_iCode;
  } catch (...) {
    Q9LOG_CAUGHT("USSLSocket::Read", "USSLSocket::Read:EXCEPTION!!!!");
  }
  return -1;
}

// Does at most one transport read, then decrypts. After a transport error it reads no more but
// still asks the engine, which may hold data received earlier.
int USSLSocket::ReadToBuffer() {
  if (!m_bOpened) {
    Q9LOG_ERROR("USSLSocket::ReadToBuffer()", "is not open");
    return -1;
  }
  if (!m_context) return -2;
  int result = 0;
  if (m_iReadError == 0) {
    int n = readFromTransport(m_amRawInputBuffer.bytes() + m_iRawCount,
                              static_cast<int>(m_amRawInputBuffer.size()) - m_iRawCount);
    if (n < 0) {
      m_iReadError = n;
      result = n;
    } else {
      m_iRawCount += n;
    }
  } else {
    result = m_iReadError;
  }
  return DecryptReceived(result);
}

// Decrypts what was received (and what the engine still holds) into the
// decrypted buffer, growing it when a record does not fit.
int USSLSocket::DecryptReceived(int result) {
  const char* fn = "USSLSocket::ReadToBuffer()";
  while (m_context) {
    std::size_t produced = 0;
    bool more = false;
    // Free space behind the plaintext not yet delivered: with 65536 bytes and 60000 held it is
    // 5536. If the engine reports more, the buffer grows and the next pass fetches the rest,
    // offering no input because m_iRawCount is 0 by then.
    std::size_t room = m_amDecryptedBuffer.size() - static_cast<std::size_t>(m_iDecryptedCount);
    SECURITY_STATUS st = m_context->Decrypt(m_amRawInputBuffer.bytes(), static_cast<std::size_t>(m_iRawCount),
                                            m_amDecryptedBuffer.bytes() + m_iDecryptedCount, room, &produced, &more);
    m_iRawCount = 0;  // the engine took every byte
    m_iDecryptedCount += static_cast<int>(produced);
    std::vector<unsigned char> pending;  // a key update's answer, a renegotiation's hello
    m_context->TakePendingOutput(&pending);
    // A renegotiation's hello is held back here and sent in its own branch below; without the
    // status test it would go out twice.
    if (!pending.empty() && st != SEC_I_RENEGOTIATE) writeToTransport(pending.data(), static_cast<int>(pending.size()));
    // Not an error: the engine keeps the partial record until a later read completes it.
    if (st == SEC_E_INCOMPLETE_MESSAGE) break;
    if (st == SEC_I_CONTEXT_EXPIRED) {
      Q9LOG_DETAIL(fn, "Server signaled end of the session");
      // Answers the server's close with our own and deletes the context. Plaintext that came
      // before it is still counted and delivered; after that Read returns -2.
      DisconnectFromServer();
      break;
    }
    if (st != SEC_E_OK && st != SEC_I_RENEGOTIATE) {
      Q9LOG_WARN(fn, " Error returned by DecryptMessage", static_cast<long>(st));
      m_iErrorCode = st;
      return -1;
    }
    if (st == SEC_I_RENEGOTIATE) {
      Q9LOG_DETAIL(fn, "Server requested renegotiation!");
      if (!pending.empty()) writeToTransport(pending.data(), static_cast<int>(pending.size()));
      // The false lets the engine step before any wait, as it has taken all bytes received and may
      // already hold handshake data. On failure the loop has deleted the context.
      int r = ClientHandshakeLoop(false);
      if (r != 0) {
        Q9LOG_ERROR(fn, "ClientHandshakeLoop error", r);
        m_iErrorCode = r;
        return -1;
      }
      // Plaintext not yet delivered stays: nothing the server sent is lost.
      PrepareBuffers(true);
      break;
    }
    if (!more) break;
    if (!m_amDecryptedBuffer.realloc(kGrowBy)) return -1;
    Q9LOG_DETAIL(fn, "expand buffer for decrypted data, new size", static_cast<unsigned long>(m_amDecryptedBuffer.size()));
  }
  // The caller's error outranks the count in this value, but Read looks at m_iDecryptedCount first
  // and so loses no data.
  return result < 0 ? result : m_iDecryptedCount;
}

// Call it before Open, since the name goes into the handshake and to the handler that judges the
// certificate.
int USSLSocket::setProperties(UPropertyList& list) {
  CString name = list.getValueByName("ServerName");
  m_csServerName = name.IsEmpty() ? list.getValueByName("TunnelHost") : name;
  return m_iTransport->setProperties(list);
}

// A protocol has one bit for the server side and one for the client side, so 0x400 and 0x800 are
// both TLSv1.2. The match is exact: both bits together, 0xC00, give "unknown".
const char* USSLSocket::getProtocolName(std::uint32_t bits) {
  switch (bits) {
    case 0x1: case 0x2: return "PCTv1";
    case 0x4: case 0x8: return "SSLv2";
    case 0x10: case 0x20: return "SSLv3";
    case 0x40: case 0x80: return "TLSv1";
    case 0x100: case 0x200: return "TLSv1.1";
    case 0x400: case 0x800: return "TLSv1.2";
    case 0x1000: case 0x2000: return "TLSv1.3";
    default: return "unknown";
  }
}

USSLSocket::AlgInfo USSLSocket::GetAlgInfo(std::uint32_t id) {
  for (const AlgInfo& row : kAlgTable)
    if (static_cast<std::uint32_t>(row.id) == id) return row;
  // An id outside the table yields a usable row with 0 bits, so callers need no check for a
  // missing result.
  Q9LOG_ERROR("GetAlgInfo", "Could not get hash algo info from the lookup table for", id);
  return {-1, "Unknown", 0};
}

CString USSLSocket::GetAlgName(std::uint32_t id, const char16_t* reported) {
  // An id of 0 skips the lookup and leaves the choice to the reported name; so does an id that the
  // library's table lacks.
  if (id != 0) {
    ALG_ID alg = id;
    if (const CRYPT_OID_INFO* info = CryptFindOIDInfo(CRYPT_OID_INFO_ALGID_KEY, &alg, 0))
      return Narrow(info->pwszName);
  }
  if (reported && *reported) return Narrow(reported);
  return "Unknown";
}

// Returns the transport's answer in every case; a failed query here only leaves keys out of the
// list.
int USSLSocket::getProperties(UPropertyList& list) {
  int answer = m_iTransport->getProperties(list);
  list.setValue("ServerName", m_csServerName.GetString());
  if (!m_context) return answer;
  ConnectionInfo info;
  SECURITY_STATUS st = m_context->QueryConnectionInfo(&info);
  if (st != SEC_E_OK) {
    Q9LOG_WARN("USSLSocket::getProperties()", "Cannot obtain SECPKG_ATTR_CONNECTION_INFO. Code", static_cast<long>(st));
    return answer;
  }
  CipherInfo names;
  st = m_context->QueryCipherInfo(&names);
  if (st != SEC_E_OK) {
    Q9LOG_DETAIL("USSLSocket::getProperties()", "Cannot obtain SECPKG_ATTR_CIPHER_INFO. Code", static_cast<long>(st));
    // The names are only a fallback, so their absence does not drop the keys. Empty ones make
    // GetAlgName rely on the id alone.
    names = CipherInfo{};
  }
  list.setValue("TunnelTransportSecurityProtoInt", Decimal(info.dwProtocol));
  list.setValue("TunnelTransportSecurityProto", getProtocolName(info.dwProtocol));
  list.setValue("TunnelTransportSecurityCipherAlgoInt", Decimal(info.aiCipher));
  list.setValue("TunnelTransportSecurityCipherAlgo", GetAlgName(info.aiCipher, names.szCipher.c_str()));
  list.setValue("TunnelTransportSecurityCipherStrengthInt", Decimal(info.dwCipherStrength));
  list.setValue("TunnelTransportSecurityHashAlgoInt", Decimal(info.aiHash));
  CString hash = GetAlgName(info.aiHash, names.szHash.c_str());
  // Last resort for a hash id that neither source could name: 0x800D becomes "SHA384" from the
  // channel's own table.
  if (info.aiHash != 0 && hash.CompareNoCase("Unknown") == 0) hash = GetAlgInfo(info.aiHash).name;
  list.setValue("TunnelTransportSecurityHashAlgo", hash);
  std::uint32_t hashBits = info.dwHashStrength;
  // When no strength is reported the table supplies it: 0x800C gives 256. A hash id of 0 is not in
  // the table, so the strength stays 0.
  if (hashBits == 0) hashBits = static_cast<std::uint32_t>(GetAlgInfo(info.aiHash).bits);
  list.setValue("TunnelTransportSecurityHashStrengthInt", Decimal(hashBits));
  list.setValue("TunnelTransportSecurityExchAlgoInt", Decimal(info.aiExch));
  list.setValue("TunnelTransportSecurityExchAlgo", GetAlgName(info.aiExch, names.szExchange.c_str()));
  list.setValue("TunnelTransportSecurityExchStrengthInt", Decimal(info.dwExchStrength));
  return answer;
}
