// fuzz-deps: q9_platform_crypt
// The signature reader on arbitrary file contents: the cabinet's signature
// area, the PKCS#7 message, the signer information and the trust check.
// With no trusted root at all (empty stores, no system bundle) no file is
// ever found trusted, whatever its signature holds.
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "crypt/wincrypt.h"
#include "crypt/wintrust.h"
#include "win/codepage.h"

// Writes each input to a scratch file and reads it twice: through the trust check, where a result
// of 0 traps, and through CryptQueryObject, whose message is followed down to the signer's
// attributes. The scratch object is static, so its constructor sets the environment on the first
// input, before the crypto calls here, and later inputs overwrite the same file.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static struct Scratch {
    std::string path;
    std::u16string wide;
    Scratch() {
      char tmpl[] = "/tmp/q9fuzzsig.XXXXXX";
      int fd = mkstemp(tmpl);
      if (fd >= 0) close(fd);
      path = tmpl;
      for (char c : path) wide.push_back(static_cast<char16_t>(c));
      setenv("Q9_CERTSTORE_ROOT", "/nonexistent-q9-fuzz-stores", 1);
      setenv("SSL_CERT_FILE", "/nonexistent-q9-fuzz-bundle.pem", 1);
    }
    ~Scratch() { unlink(path.c_str()); }
  } scratch;
  FILE* f = std::fopen(scratch.path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  if (q9crypt::VerifyFileSignature(scratch.path, -1) == 0) __builtin_trap();
  q9crypt::HCERTSTORE store = nullptr;
  q9crypt::HCRYPTMSG msg = nullptr;
  if (q9crypt::CryptQueryObject(q9crypt::CERT_QUERY_OBJECT_FILE, scratch.wide.c_str(),
                                q9crypt::CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED, q9crypt::CERT_QUERY_FORMAT_FLAG_BINARY,
                                0, nullptr, nullptr, nullptr, &store, &msg, nullptr)) {
    DWORD cb = 0;
    // The call without a buffer only yields the size; the second call fills the block. The signer
    // structure is read in place, so the block must outlive it.
    if (q9crypt::CryptMsgGetParam(msg, q9crypt::CMSG_SIGNER_INFO_PARAM, 0, nullptr, &cb)) {
      std::vector<BYTE> block(cb);
      if (q9crypt::CryptMsgGetParam(msg, q9crypt::CMSG_SIGNER_INFO_PARAM, 0, block.data(), &cb)) {
        auto* si = reinterpret_cast<q9crypt::CMSG_SIGNER_INFO*>(block.data());
        for (DWORD i = 0; i < si->AuthAttrs.cAttr; ++i) {
          const auto& a = si->AuthAttrs.rgAttr[i];
          DWORD n = 0;
          // The value count is tested before the first value is touched. The decoder is tried on
          // each attribute whatever its identifier, so it also meets data of other kinds.
          if (a.cValue && q9crypt::CryptDecodeObject(1, q9crypt::SPC_SP_OPUS_INFO_OBJID, a.rgValue[0].pbData,
                                                      a.rgValue[0].cbData, 0, nullptr, &n)) {
            std::vector<BYTE> out(n);
            q9crypt::CryptDecodeObject(1, q9crypt::SPC_SP_OPUS_INFO_OBJID, a.rgValue[0].pbData, a.rgValue[0].cbData, 0,
                                       out.data(), &n);
          }
        }
      }
    }
    q9crypt::CertCloseStore(store, 0);
    q9crypt::CryptMsgClose(msg);
  }
  return 0;
}
