// Commands over digests, Base64, protected strings, host addresses, URLs and XML files.
#include <cstdio>
#include <string>

#include "UIPAddress.h"
#include "Uri.h"
#include "m_crypted.h"
#include "m_digest.h"
#include "m_xml.h"
#include "probe.h"
#include "win/types.h"

namespace {

// q9probe md5 TEXT: the digest in lower-case hexadecimal.
int Md5(const q9probe::Args& args) {
  if (args.size() != 1) return q9probe::Fail(87, "usage: md5 TEXT");
  unsigned char d[16];
  CMD5 md5;
  md5.Digest(d, args[0].data(), static_cast<int>(args[0].size()));
  for (unsigned char b : d) std::printf("%02x", b);
  std::printf("\n");
  return 0;
}

// q9probe hmac TEXT: the signature text under the AgentSignatureKey setting.
int Hmac(const q9probe::Args& args) {
  if (args.size() != 1) return q9probe::Fail(87, "usage: hmac TEXT");
  CString sig = HmacMd5Signature(args[0].c_str());
  if (sig.IsEmpty()) return q9probe::Fail(2, "no usable AgentSignatureKey under HKLM\\SOFTWARE\\Halbrook\\RemoteAccess");
  std::printf("%s\n", sig.GetString());
  return 0;
}

// q9probe b64 enc|dec TEXT: the Base64 text, or the decoded bytes as they are.
int B64(const q9probe::Args& args) {
  if (args.size() != 2 || (args[0] != "enc" && args[0] != "dec")) return q9probe::Fail(87, "usage: b64 enc|dec TEXT");
  if (args[0] == "enc") {
    std::printf("%s\n", Base64EncodeString(args[1].c_str()).GetString());
  } else {
    CByteArray bytes;
    Base64Decode(args[1].c_str(), bytes);
    std::fwrite(bytes.GetData(), 1, bytes.GetSize(), stdout);
    std::printf("\n");
  }
  return 0;
}

// q9probe protect TEXT: the protected Base64 form (valid in this process only).
int Protect(const q9probe::Args& args) {
  if (args.size() != 1) return q9probe::Fail(87, "usage: protect TEXT");
  CString text(args[0].c_str());
  if (!UCryptedString::EncryptString(text)) return q9probe::Fail(-1, "protection is not available");
  std::printf("%s\n", text.GetString());
  return 0;
}

// q9probe hosttype TEXT: 0 invalid, 1 host name, 2 IPv4, 3 IPv6.
int HostType(const q9probe::Args& args) {
  if (args.size() != 1) return q9probe::Fail(87, "usage: hosttype TEXT");
  std::printf("%d\n", static_cast<int>(HostAddressType::Parse(args[0].c_str())));
  return 0;
}

// q9probe uri URL: scheme code, host, port and path, one per line.
int UriCommand(const q9probe::Args& args) {
  if (args.size() != 1) return q9probe::Fail(87, "usage: uri URL");
  int scheme = 0;
  CString host, path;
  std::uint32_t port = 0;
  SetLastError(0);
  if (!ParseURL_WININET(args[0].c_str(), scheme, host, path, port, true)) {
    DWORD e = GetLastError();
    return q9probe::Fail(e ? static_cast<long>(e) : -1, "the URL cannot be split");
  }
  std::printf("scheme: %d\nhost: %s\nport: %u\npath: %s\n", scheme, host.GetString(), port, path.GetString());
  return 0;
}

// q9probe xml get FILE PATH | xml set FILE PATH VALUE (the file is saved after a set).
int Xml(const q9probe::Args& args) {
  bool get = args.size() == 3 && args[0] == "get";
  bool set = args.size() == 4 && args[0] == "set";
  if (!get && !set) return q9probe::Fail(87, "usage: xml get FILE PATH | xml set FILE PATH VALUE");
  UXMLFile file;
  if (!file.Load(args[1].c_str())) return q9probe::Fail(13, "cannot load " + args[1]);
  if (get) {
    CString value;
    if (!file.GetValue(args[2].c_str(), value)) return q9probe::Fail(1168, "no value at " + args[2]);
    std::printf("%s\n", value.GetString());
    return 0;
  }
  if (!file.SetValue(args[2].c_str(), args[3].c_str())) return q9probe::Fail(87, "cannot set " + args[2]);
  if (!file.Save(args[1].c_str())) return q9probe::Fail(29, "cannot save " + args[1]);
  return 0;
}

}  // namespace

Q9PROBE_COMMAND("md5", "TEXT", Md5);
Q9PROBE_COMMAND("hmac", "TEXT", Hmac);
Q9PROBE_COMMAND("b64", "enc|dec TEXT", B64);
Q9PROBE_COMMAND("protect", "TEXT", Protect);
Q9PROBE_COMMAND("hosttype", "TEXT", HostType);
Q9PROBE_COMMAND("uri", "URL", UriCommand);
Q9PROBE_COMMAND("xml", "get FILE PATH | set FILE PATH VALUE", Xml);
