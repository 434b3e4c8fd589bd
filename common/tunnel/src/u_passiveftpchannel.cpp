/*
 * Passes FTP control traffic through to a transport and redirects passive data connections into a
 * tunnel. Write notes a PASV or EPSV command, and the next Read that brings data looks for the 227
 * or 229 answer. The address or port found there is sent to the tunnel server over a short-lived
 * socket, and the local end it names is written into the answer in place. setProperties must run
 * first, since it supplies the server, the remote host and the request parameters. When a step
 * fails, the client gets the answer unchanged.
 */
#include "u_passiveftpchannel.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "m_exception.h"
#include "m_log.h"
#include "u_socket.h"

namespace {

const char* const kRead = "UPassiveFTPChannel::Read";
const char* const kTunnel = "UPassiveFTPChannel::_openNewTunnel";

bool Digit(char c) { return c >= '0' && c <= '9'; }

// A dotted IPv4 address text: the only host a 227 answer can carry.
bool IsIPv4Text(const CString& text) {
  const char* p = text.GetString();
  for (int part = 0; part < 4; ++part) {
    int digits = 0, value = 0;
    // Up to four digits are taken so that an overlong part such as "1234" is noticed and refused
    // by the check on digits below.
    while (Digit(*p) && digits < 4) {
      value = value * 10 + (*p++ - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    // At the terminating NUL this returns at once, so the pointer does not run on past the end of
    // the text.
    if (part < 3 && *p++ != '.') return false;
  }
  return *p == 0;
}

// The tunnel server reads one line: a value never ends it early.
CString OneLine(const CString& text) {
  CString out;
  for (int i = 0; i < text.GetLength(); ++i)
    if (text[i] != '\r' && text[i] != '\n') out += text[i];
  return out;
}

// A whole decimal number, or false.
bool WholeNumber(const CString& text, long* value) {
  if (text.IsEmpty()) return false;
  char* end = nullptr;
  // strtol reports overflow only through errno, which must be cleared first. The test on end then
  // refuses trailing characters, as in "12x".
  errno = 0;
  long v = std::strtol(text.GetString(), &end, 10);
  if (errno != 0 || !end || *end != 0) return false;
  *value = v;
  return true;
}

}  // namespace

UPassiveFTPChannel::UPassiveFTPChannel(IUChannel* transport) : IUChannelImpl(transport) {}

int UPassiveFTPChannel::Open() {
  if (!m_iTransport) return -1;
  int result = m_iTransport->isOpened() ? 0 : m_iTransport->Open();
  // With m_option set, only the transport's result is passed on; the channel's own error and open
  // state stay as they were.
  if (!m_option) {
    clearError();
    if (result >= 0) m_bOpened = true;
  }
  return result;
}

int UPassiveFTPChannel::Close() {
  int result = m_iTransport ? m_iTransport->Close() : -1;
  if (!m_option) m_bOpened = false;
  return result;
}

int UPassiveFTPChannel::Write(const void* buffer, int offset, int length) {
  int result = m_iTransport ? m_iTransport->Write(buffer, offset, length) : -1;
  if (result > 0) {
    m_bytesWritten += static_cast<std::uint64_t>(length);
    const char* p = static_cast<const char*>(buffer) + offset;
    // The command must stand at the start of one Write, in capitals. The length test keeps the
    // comparison inside the data. Another successful Write resets the request, so answers to other
    // commands are not rewritten.
    if (length > 5 && std::memcmp(p, "PASV\r\n", 6) == 0) {
      m_nPassiveRequest = PASSIVE_PASV;
      Q9LOG_DETAIL("UPassiveFTPChannel::Write", "UPassiveFTPChannel:Write: requested FTP passive mode\n");
    } else if (length > 5 && std::memcmp(p, "EPSV\r\n", 6) == 0) {
      m_nPassiveRequest = PASSIVE_EPSV;
      Q9LOG_DETAIL("UPassiveFTPChannel::Write", "UPassiveFTPChannel:Write: requested extended passive mode (EPSV)\n");
    } else {
      m_nPassiveRequest = PASSIVE_NONE;
    }
  } else {
    m_bOpened = false;
  }
  return result;
}

int UPassiveFTPChannel::Read(void* buffer, int size) {
  if (!m_iTransport) return -1;
  if (!buffer || size <= 0) return m_iTransport->Read(buffer, size);
  char* b = static_cast<char*>(buffer);
  // A rewritten answer can be longer than the original, so part of the buffer is held back from
  // the transport. Buffers under 64 bytes are filled whole, and a 227 answer in them is not
  // rewritten.
  int n = m_iTransport->Read(b, size < 64 ? size : size - kRewriteRoom);
  if (n > 0 && m_nPassiveRequest == PASSIVE_PASV) {
    // Cleared before the answer is examined: one request covers one Read with data. A Read that
    // returns nothing leaves it pending.
    m_nPassiveRequest = PASSIVE_NONE;
    if (size >= 64 && n > 16) n = rewrite227(b, n, size);
  }
  if (n <= 0) return n;
  if (m_nPassiveRequest == PASSIVE_EPSV) {
    m_nPassiveRequest = PASSIVE_NONE;
    n = rewrite229(b, n, size);
  }
  // Counts what the caller receives, after rewriting, which may differ from what the transport
  // delivered.
  m_bytesRead += static_cast<std::uint64_t>(n);
  return n;
}

int UPassiveFTPChannel::rewrite227(char* b, int count, int size) {
  int code = 0;
  while (code < count && Digit(b[code])) ++code;
  // code is the number of leading digits; three of them guarantee that the comparison stays within
  // the data.
  if (code != 3 || std::memcmp(b, "227", 3) != 0 || count - code < 14) return count;

  int pos = code;
  while (pos < count && !Digit(b[pos])) ++pos;
  // In "227 Entering Passive Mode (10,0,0,5,19,137)" this is the first digit of 10. The text from
  // here to addressEnd is what gets replaced.
  const int addressStart = pos;
  unsigned long numbers[6];
  for (int k = 0; k < 6; ++k) {
    int first = pos;
    unsigned long v = 0;
    while (pos < count && Digit(b[pos]) && pos - first < 10) v = v * 10 + static_cast<unsigned long>(b[pos++] - '0');
    if (pos == first || (pos < count && Digit(b[pos]))) return count;  // no number, or one too long
    numbers[k] = v;
    if (k < 5) {
      if (pos >= count) return count;
      ++pos;  // the character that ends the number, whatever it is
    }
  }
  const int addressEnd = pos;
  // A number that touches the end of the data may have been cut off by the read, so a further
  // character is required.
  if (addressEnd >= count) return count;

  CString host = SFormat("%lu.%lu.%lu.%lu", numbers[0], numbers[1], numbers[2], numbers[3]);
  // This impossible address calls for the configured remote host instead; the port is still taken
  // from the answer.
  if (host == "127.555.555.555") host = m_csRemoteHost;
  // 19 and 137 give 19 * 256 + 137 = 5001. The remainders keep both parts within one byte.
  auto port = static_cast<std::uint16_t>((numbers[4] % 256) * 256 + numbers[5] % 256);

  CString localHost;
  std::uint16_t localPort = 0;
  // The port is passed twice: as the remote target and as the local port to offer. The server may
  // answer with another one.
  if (!_openNewTunnel(host, port, port, localHost, localPort)) return count;
  if (!IsIPv4Text(localHost)) {
    Q9LOG_WARN(kRead, "tunnel local host is not an IPv4 address, answer left as it is", localHost);
    return count;
  }
  CString text = localHost;
  text.Replace('.', ',');
  text += SFormat(",%hu,%hu", static_cast<unsigned short>(localPort >> 8),
                  static_cast<unsigned short>(localPort & 0xFF));
  // Replacing the 15 characters "10,0,0,5,19,137" by the 16 of "127,0,0,1,19,137" makes the answer
  // one byte longer.
  const int newCount = count - (addressEnd - addressStart) + text.GetLength();
  // The answer grows inside the caller's buffer: only as far as it reaches.
  if (newCount > size) {
    Q9LOG_WARN(kRead, "no room to rewrite the passive answer, left as it is", newCount, size);
    return count;
  }
  Q9LOG_DETAIL(kRead, SFormat("UPassiveFTPChannel::Read:Entering passive mode on %s\n", text.GetString()));
  // The tail moves first, since a longer address would overwrite its start. Source and target
  // overlap, hence memmove.
  std::memmove(b + addressStart + text.GetLength(), b + addressEnd, static_cast<std::size_t>(count - addressEnd));
  std::memcpy(b + addressStart, text.GetString(), static_cast<std::size_t>(text.GetLength()));
  return newCount;
}

int UPassiveFTPChannel::rewrite229(char* b, int count, int size) {
  // A port has at most five digits, so replacing one digit by five adds four bytes, the room asked
  // for here.
  if (size - count < 4 || count < 11) {
    Q9LOG_ERROR(kRead, "Not enough space to process resonse (buffer size in bytes)", count);
    return count;
  }
  int code = 0;
  while (code < count && Digit(b[code])) ++code;
  if (code == count) {
    Q9LOG_ERROR(kRead, "failed to read status code");
    return count;
  }
  CString status(b, code, nullptr);
  if (code == 0) status.Empty();
  if (status != "229") {
    Q9LOG_ERROR(kRead, "status code rejected (code)", status);
    return count;
  }
  const char* begin = b + code;
  const char* open = static_cast<const char*>(std::memchr(begin, '(', static_cast<std::size_t>(count - code)));
  const char* close =
      open ? static_cast<const char*>(std::memchr(open + 1, ')', static_cast<std::size_t>(b + count - open - 1)))
           : nullptr;
  bool parsed = false;
  long port = 0;
  int digitsStart = 0, digitsEnd = 0;
  if (open && close) {
    int inner = static_cast<int>(close - open - 1);
    const char* in = open + 1;
    // The delimiter may be any character, but all four must be the same. In "(|||5001|)" inner is
    // 8 and the digits are in[3] to in[6], inner - 4 of them. The length limits admit two to six
    // digits.
    if (inner >= 6 && inner <= 10 && in[1] == in[0] && in[2] == in[0] && in[inner - 1] == in[0]) {
      parsed = true;
      for (int k = 3; k < inner - 1; ++k) parsed = parsed && Digit(in[k]);
      if (parsed) {
        port = std::strtol(CString(in + 3, inner - 4, nullptr).GetString(), nullptr, 10);
        // Checked here so that the cast to 16 bits below loses nothing; six digits such as 123456
        // are refused.
        parsed = port > 0 && port <= 65535;
        digitsStart = static_cast<int>(in + 3 - b);
        digitsEnd = static_cast<int>(in + inner - 1 - b);
      }
    }
  }
  if (!parsed) {
    Q9LOG_ERROR(kRead, "cannot parse port information (buffer)", CString(b, count, nullptr));
    return count;
  }

  CString localHost;
  std::uint16_t localPort = 0;
  auto dataPort = static_cast<std::uint16_t>(port);
  // A 229 answer carries no host, so the tunnel goes to the configured remote host.
  if (!_openNewTunnel(m_csRemoteHost, dataPort, dataPort, localHost, localPort)) {
    Q9LOG_ERROR(kRead, "fail to open tunnel (dst host, dst port)", m_csRemoteHost, static_cast<int>(dataPort));
    return count;
  }
  int newCount = count;
  // Only the port can be replaced, as the format has no place for a host; localHost is merely
  // logged. If the server granted the offered port, the answer is already right.
  if (localPort != dataPort) {
    CString digits = SFormat("%u", static_cast<unsigned>(localPort));
    newCount = count - (digitsEnd - digitsStart) + digits.GetLength();
    if (newCount > size) {
      Q9LOG_WARN(kRead, "no room to rewrite the passive answer, left as it is", newCount, size);
      return count;
    }
    std::memmove(b + digitsStart + digits.GetLength(), b + digitsEnd, static_cast<std::size_t>(count - digitsEnd));
    std::memcpy(b + digitsStart, digits.GetString(), static_cast<std::size_t>(digits.GetLength()));
  }
  Q9LOG_DETAILF(kRead, "Entering extended passive mode EPSV [%1]:%2 -> [%3]:%4", m_csRemoteHost,
                static_cast<int>(dataPort), localHost, static_cast<int>(localPort));
  return newCount;
}

int UPassiveFTPChannel::setProperties(UPropertyList& list) {
  CString params = list.getValueByName("Params");
  // The request separates its own fields with '&', so the separators inside Params are changed to
  // '|'.
  params.Replace('&', '|');
  m_tunnelParams.removeAll();
  m_tunnelParams.setValue("params", params);
  m_tunnelParams.setValue("compression", list.getValueByName("CompressionString"));
  m_tunnelParams.setValue("ntfy_wnd", list.getValueByName("NtfyWndHandle"));
  m_tunnelParams.setValue("iSessionResourceID", list.getValueByName("iSessionResourceID"));
  m_csTunnelServerHost = list.getValueByName("TunnelServerHost");
  int serverPort = q9tunnel::PropertyNumber(list, "TunnelServerPort");
  // A port outside 1 to 65535 is stored as 0 instead of being cut down to 16 bits.
  m_nTunnelServerPort = serverPort > 0 && serverPort <= 65535 ? static_cast<std::uint16_t>(serverPort) : 0;
  m_csRemoteHost = list.getValueByName("RemoteHost");
  m_csLocalHost = list.getValueByName("LocalHost");
  return m_iTransport ? m_iTransport->setProperties(list) : -1;
}

CString UPassiveFTPChannel::tunnelRequest(const CString& host, std::uint16_t port, std::uint16_t offeredPort) {
  CString request = SFormat("cmd=open&type=%d&host=%s&port=%u&local_host=%s&local_port=%u&port_auto_increment=1&", 3,
                            OneLine(host).GetString(), static_cast<unsigned>(port), OneLine(m_csLocalHost).GetString(),
                            static_cast<unsigned>(offeredPort));
  request += OneLine(m_tunnelParams.toQueryString());
  request += "\r\n";
  return request;
}

bool UPassiveFTPChannel::_openNewTunnel(const CString& host, std::uint16_t port, std::uint16_t offeredPort,
                                        CString& localHost, std::uint16_t& localPort) {
  try {
    CString request = tunnelRequest(host, port, offeredPort);
    USocketEx skt;
    skt.setHost(m_csTunnelServerHost);
    skt.setPort(m_nTunnelServerPort);
    if (skt.connect(kConnectSeconds) != 0) Q9_THROW(-1, kTunnel, "UPassiveFTPChannel::_openNewTunnel() - skt.connect error()");
    skt.send(request.GetString(), request.GetLength());
    // Both lines are waited for a bounded time: a silent server must not hold the FTP session for ever.
    CString answer;
    skt.readln(answer, m_nTunnelServerTimeoutMs);
    // Shuts the sending side only: the server sees the end of the request while its answer can
    // still be read. The second line is read and dropped.
    if (skt.isOpen()) skt.shutdown(1);
    CString trailing;
    skt.readln(trailing, m_nTunnelServerTimeoutMs);
    skt.close(true);
    answer.Trim();
    if (answer.IsEmpty()) Q9_THROW(-1, kTunnel, "UPassiveFTPChannel::_openNewTunnel() - skt.connect error()");

    UPropertyList items;
    items.loadNameValueList(answer);
    long result = -1;
    long port2 = 0;
    // The result must be present, a whole number and zero; a missing or malformed field counts as
    // a refusal.
    bool ok = items.find("result") && WholeNumber(items.getValueByName("result"), &result) && result == 0;
    // A tunnel without a usable port is no tunnel: the answer passes on unchanged.
    ok = ok && WholeNumber(items.getValueByName("local_port"), &port2) && port2 > 0 && port2 <= 65535;
    if (!ok)
      throw UException(-1, __FILE__, kTunnel, __LINE__,
                       "UPassiveFTPChannel::_openNewTunnel() - error, server response=\"%s\"", answer.GetString());
    // The outputs are set only once the whole answer is accepted, so a false return leaves them as
    // the caller had them.
    localHost = items.getValueByName("local_host");
    localPort = static_cast<std::uint16_t>(port2);
    return true;
  } catch (...) {
    Q9LOG_CAUGHT(kTunnel, "UPassiveFTPChannel::_openNewTunnel() - EXCEPTION!");
    return false;
  }
}
