// The algorithm part of the certificate library's object-identifier table:
// the names under which algorithms are known, looked up by algorithm number.
#pragma once

#include "tls/sspi.h"

namespace q9tls {

struct CRYPT_OID_INFO {
  DWORD cbSize;
  const char* pszOID;
  const char16_t* pwszName;
  DWORD dwGroupId;
  ALG_ID Algid;
};

constexpr DWORD CRYPT_OID_INFO_OID_KEY = 1;
constexpr DWORD CRYPT_OID_INFO_NAME_KEY = 2;
constexpr DWORD CRYPT_OID_INFO_ALGID_KEY = 3;

constexpr DWORD CRYPT_HASH_ALG_OID_GROUP_ID = 1;
constexpr DWORD CRYPT_ENCRYPT_ALG_OID_GROUP_ID = 2;
constexpr DWORD CRYPT_PUBKEY_ALG_OID_GROUP_ID = 3;

// Only CRYPT_OID_INFO_ALGID_KEY (key: pointer to an ALG_ID); group 0 is any
// group. Null when the number is not in the table.
const CRYPT_OID_INFO* CryptFindOIDInfo(DWORD keyType, const void* key, DWORD groupId);

}  // namespace q9tls
