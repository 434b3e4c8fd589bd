// What a connection negotiated, in the numbers and names of the secure channel.
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "tls/engine.h"
#include "tls/oidinfo.h"

namespace q9tls {
namespace {

// Searched from the top by CryptFindOIDInfo, which hands out the address of a row. The rows have
// static storage, so such a pointer stays valid and nobody frees it. Each algorithm number stands
// in one row, so the group can only turn a match down, not choose between rows.
constexpr CRYPT_OID_INFO kOidTable[] = {
    {sizeof(CRYPT_OID_INFO), "1.2.840.113549.2.5", u"md5", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_MD5},
    {sizeof(CRYPT_OID_INFO), "1.3.14.3.2.26", u"sha1", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_SHA1},
    {sizeof(CRYPT_OID_INFO), "2.16.840.1.101.3.4.2.1", u"sha256", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_SHA_256},
    {sizeof(CRYPT_OID_INFO), "2.16.840.1.101.3.4.2.2", u"sha384", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_SHA_384},
    {sizeof(CRYPT_OID_INFO), "2.16.840.1.101.3.4.2.3", u"sha512", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_SHA_512},
    {sizeof(CRYPT_OID_INFO), "1.3.14.3.2.7", u"des", CRYPT_ENCRYPT_ALG_OID_GROUP_ID, CALG_DES},
    {sizeof(CRYPT_OID_INFO), "1.2.840.113549.3.7", u"3des", CRYPT_ENCRYPT_ALG_OID_GROUP_ID, CALG_3DES},
    {sizeof(CRYPT_OID_INFO), "1.2.840.113549.3.4", u"rc4", CRYPT_ENCRYPT_ALG_OID_GROUP_ID, CALG_RC4},
    {sizeof(CRYPT_OID_INFO), "2.16.840.1.101.3.4.1.2", u"aes128", CRYPT_ENCRYPT_ALG_OID_GROUP_ID, CALG_AES_128},
    {sizeof(CRYPT_OID_INFO), "2.16.840.1.101.3.4.1.22", u"aes192", CRYPT_ENCRYPT_ALG_OID_GROUP_ID, CALG_AES_192},
    {sizeof(CRYPT_OID_INFO), "2.16.840.1.101.3.4.1.42", u"aes256", CRYPT_ENCRYPT_ALG_OID_GROUP_ID, CALG_AES_256},
    {sizeof(CRYPT_OID_INFO), "1.2.840.113549.1.1.1", u"RSA", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_RSA_KEYX},
    {sizeof(CRYPT_OID_INFO), "1.2.840.10046.2.1", u"DH", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_DH_EPHEM},
};

struct CipherRow {
  int nid;
  ALG_ID alg;
  const char16_t* name;
};
// The name leaves out the key length: AES-128 and AES-256 are both "AES" and differ in the number
// and the strength. ChaCha20 has no number in this table, so its 0 looks like an unmatched cipher
// in ConnectionInfo, and only the name in CipherInfo tells them apart.
constexpr CipherRow kCiphers[] = {
    {NID_aes_128_gcm, CALG_AES_128, u"AES"},    {NID_aes_256_gcm, CALG_AES_256, u"AES"},
    {NID_aes_128_cbc, CALG_AES_128, u"AES"},    {NID_aes_256_cbc, CALG_AES_256, u"AES"},
    {NID_aes_128_ccm, CALG_AES_128, u"AES"},    {NID_aes_256_ccm, CALG_AES_256, u"AES"},
    {NID_des_ede3_cbc, CALG_3DES, u"3DES"},     {NID_des_cbc, CALG_DES, u"DES"},
    {NID_rc4, CALG_RC4, u"RC4"},                {NID_chacha20_poly1305, 0, u"CHACHA20_POLY1305"},
};

struct DigestRow {
  int nid;
  ALG_ID alg;
  const char16_t* name;
};
constexpr DigestRow kDigests[] = {
    {NID_md5, CALG_MD5, u"MD5"},          {NID_sha1, CALG_SHA1, u"SHA1"},       {NID_sha256, CALG_SHA_256, u"SHA256"},
    {NID_sha384, CALG_SHA_384, u"SHA384"}, {NID_sha512, CALG_SHA_512, u"SHA512"},
};

// Gives the client bit alone, never the server bit of the same version; a version outside the four
// cases gives 0.
DWORD ProtocolBits(int version) {
  switch (version) {
    case TLS1_VERSION:
      return SP_PROT_TLS1_0_CLIENT;
    case TLS1_1_VERSION:
      return SP_PROT_TLS1_1_CLIENT;
    case TLS1_2_VERSION:
      return SP_PROT_TLS1_2_CLIENT;
    case TLS1_3_VERSION:
      return SP_PROT_TLS1_3_CLIENT;
    default:
      return 0;
  }
}

// The digest that names the suite's hash: its record MAC, or for AEAD suites
// the digest of its key derivation.
int HashNid(const SSL_CIPHER* c) {
  // An AEAD suite has no MAC digest to ask for, so its handshake digest stands in:
  // TLS_AES_128_GCM_SHA256 gives SHA-256.
  if (!SSL_CIPHER_is_aead(c)) return SSL_CIPHER_get_digest_nid(c);
  const EVP_MD* md = SSL_CIPHER_get_handshake_digest(c);
  return md ? EVP_MD_get_type(md) : NID_undef;
}

struct Exchange {
  ALG_ID alg = 0;
  const char16_t* name = u"";
  DWORD bits = 0;
};

// Works out the exchange from the suite, and its strength from the key the server really used.
// Both query methods call it, so number and name come from the same decision.
Exchange ExchangeOf(SSL* ssl, const SSL_CIPHER* c) {
  Exchange x;
  int kx = SSL_CIPHER_get_kx_nid(c);
  EVP_PKEY* tmp = nullptr;
  // On success the call hands over a reference to the server's ephemeral key, which must be freed
  // below. With a plain RSA exchange there is no such key and bits stays 0 until the switch.
  if (SSL_get_peer_tmp_key(ssl, &tmp) == 1 && tmp) {
    x.bits = static_cast<DWORD>(EVP_PKEY_get_bits(tmp));
    bool dh = EVP_PKEY_is_a(tmp, "DH");
    if (kx == NID_kx_any) kx = dh ? NID_kx_dhe : NID_kx_ecdhe;  // TLS 1.3 names no exchange in the suite
    EVP_PKEY_free(tmp);
  }
  switch (kx) {
    case NID_kx_ecdhe:
      x.alg = CALG_ECDH_EPHEM;
      x.name = u"ECDHE";
      break;
    case NID_kx_dhe:
      x.alg = CALG_DH_EPHEM;
      x.name = u"DH";
      break;
    // Here the client encrypts the secret to the key in the server's certificate, so that key's
    // size is the strength.
    case NID_kx_rsa: {
      x.alg = CALG_RSA_KEYX;
      x.name = u"RSA";
      if (EVP_PKEY* k = X509_get0_pubkey(SSL_get0_peer_certificate(ssl))) x.bits = static_cast<DWORD>(EVP_PKEY_get_bits(k));
      break;
    }
    // Another exchange keeps number 0 and the empty name, but also the bits of an ephemeral key if
    // there was one.
    default:
      break;
  }
  return x;
}

}  // namespace

const CRYPT_OID_INFO* CryptFindOIDInfo(DWORD keyType, const void* key, DWORD groupId) {
  if (keyType != CRYPT_OID_INFO_ALGID_KEY || !key) return nullptr;
  ALG_ID alg = *static_cast<const ALG_ID*>(key);
  for (const auto& row : kOidTable)
    if (row.Algid == alg && (groupId == 0 || groupId == row.dwGroupId)) return &row;
  return nullptr;
}

SECURITY_STATUS Context::QueryConnectionInfo(ConnectionInfo* info) const {
  const SSL_CIPHER* c = SSL_get_current_cipher(ssl_);
  // A suite can already be chosen while the handshake still runs, so both conditions are needed.
  // On this return *info is left untouched.
  if (!c || !SSL_is_init_finished(ssl_)) return SEC_E_INVALID_HANDLE;
  *info = ConnectionInfo{};
  info->dwProtocol = ProtocolBits(SSL_version(ssl_));
  int cipherNid = SSL_CIPHER_get_cipher_nid(c);
  for (const auto& row : kCiphers)
    if (row.nid == cipherNid) info->aiCipher = row.alg;
  int bits = 0;
  // The out parameter receives the algorithm's nominal key bits, not the effective strength that
  // the call returns: 168 for 3DES, not 112.
  SSL_CIPHER_get_bits(c, &bits);
  info->dwCipherStrength = static_cast<DWORD>(bits);
  // For a CBC suite with a SHA-1 MAC this leads to CALG_SHA1 and a strength of 20 * 8 = 160; for a
  // GCM suite the hash is set and its strength stays 0.
  int hashNid = HashNid(c);
  for (const auto& row : kDigests)
    if (row.nid == hashNid) info->aiHash = row.alg;
  // The hash strength is that of a record MAC; AEAD suites have none.
  if (!SSL_CIPHER_is_aead(c))
    if (const EVP_MD* md = EVP_get_digestbynid(hashNid)) info->dwHashStrength = static_cast<DWORD>(EVP_MD_get_size(md) * 8);
  Exchange x = ExchangeOf(ssl_, c);
  info->aiExch = x.alg;
  info->dwExchStrength = x.bits;
  return SEC_E_OK;
}

SECURITY_STATUS Context::QueryCipherInfo(CipherInfo* info) const {
  const SSL_CIPHER* c = SSL_get_current_cipher(ssl_);
  if (!c || !SSL_is_init_finished(ssl_)) return SEC_E_INVALID_HANDLE;
  *info = CipherInfo{};
  int cipherNid = SSL_CIPHER_get_cipher_nid(c);
  for (const auto& row : kCiphers)
    if (row.nid == cipherNid) info->szCipher = row.name;
  int hashNid = HashNid(c);
  for (const auto& row : kDigests)
    if (row.nid == hashNid) info->szHash = row.name;
  // An unknown cipher, hash or exchange leaves its string empty and the call still succeeds.
  info->szExchange = ExchangeOf(ssl_, c).name;
  return SEC_E_OK;
}

}  // namespace q9tls
