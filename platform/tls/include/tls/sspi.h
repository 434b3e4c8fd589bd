// Status numbers and record shapes of the secure-channel interface that the
// TLS channel speaks. The numbers are the classic ones, so that they reach
// logs, events and error codes unchanged.
#pragma once

#include <cstdint>
#include <string>

#include "win/types.h"

namespace q9tls {

using SECURITY_STATUS = LONG;

constexpr SECURITY_STATUS SEC_E_OK = 0;
constexpr SECURITY_STATUS SEC_I_CONTINUE_NEEDED = 0x00090312;
constexpr SECURITY_STATUS SEC_I_CONTEXT_EXPIRED = 0x00090317;
constexpr SECURITY_STATUS SEC_I_INCOMPLETE_CREDENTIALS = 0x00090320;
constexpr SECURITY_STATUS SEC_I_RENEGOTIATE = 0x00090321;
constexpr SECURITY_STATUS SEC_E_INSUFFICIENT_MEMORY = static_cast<LONG>(0x80090300u);
constexpr SECURITY_STATUS SEC_E_INVALID_HANDLE = static_cast<LONG>(0x80090301u);
constexpr SECURITY_STATUS SEC_E_UNSUPPORTED_FUNCTION = static_cast<LONG>(0x80090302u);
constexpr SECURITY_STATUS SEC_E_INTERNAL_ERROR = static_cast<LONG>(0x80090304u);
constexpr SECURITY_STATUS SEC_E_INVALID_TOKEN = static_cast<LONG>(0x80090308u);
constexpr SECURITY_STATUS SEC_E_NO_CREDENTIALS = static_cast<LONG>(0x8009030Eu);
constexpr SECURITY_STATUS SEC_E_MESSAGE_ALTERED = static_cast<LONG>(0x8009030Fu);
constexpr SECURITY_STATUS SEC_E_INCOMPLETE_MESSAGE = static_cast<LONG>(0x80090318u);
constexpr SECURITY_STATUS SEC_E_WRONG_PRINCIPAL = static_cast<LONG>(0x80090322u);
constexpr SECURITY_STATUS SEC_E_ILLEGAL_MESSAGE = static_cast<LONG>(0x80090326u);
constexpr SECURITY_STATUS SEC_E_CERT_UNKNOWN = static_cast<LONG>(0x80090327u);
constexpr SECURITY_STATUS SEC_E_CERT_EXPIRED = static_cast<LONG>(0x80090328u);
constexpr SECURITY_STATUS SEC_E_DECRYPT_FAILURE = static_cast<LONG>(0x80090330u);
constexpr SECURITY_STATUS SEC_E_ALGORITHM_MISMATCH = static_cast<LONG>(0x80090331u);

// Protocol bits of a connection (client side) and of the enabled-protocols mask.
constexpr DWORD SP_PROT_PCT1_SERVER = 0x1, SP_PROT_PCT1_CLIENT = 0x2;
constexpr DWORD SP_PROT_SSL2_SERVER = 0x4, SP_PROT_SSL2_CLIENT = 0x8;
constexpr DWORD SP_PROT_SSL3_SERVER = 0x10, SP_PROT_SSL3_CLIENT = 0x20;
constexpr DWORD SP_PROT_TLS1_0_SERVER = 0x40, SP_PROT_TLS1_0_CLIENT = 0x80;
constexpr DWORD SP_PROT_TLS1_1_SERVER = 0x100, SP_PROT_TLS1_1_CLIENT = 0x200;
constexpr DWORD SP_PROT_TLS1_2_SERVER = 0x400, SP_PROT_TLS1_2_CLIENT = 0x800;
constexpr DWORD SP_PROT_TLS1_3_SERVER = 0x1000, SP_PROT_TLS1_3_CLIENT = 0x2000;

// Credential flags.
constexpr DWORD SCH_CRED_MANUAL_CRED_VALIDATION = 0x8;
constexpr DWORD SCH_CRED_NO_DEFAULT_CREDS = 0x10;

// Algorithm identifiers.
using ALG_ID = DWORD;
constexpr ALG_ID CALG_MD5 = 0x8003;
constexpr ALG_ID CALG_SHA1 = 0x8004;
constexpr ALG_ID CALG_SHA_256 = 0x800C;
constexpr ALG_ID CALG_SHA_384 = 0x800D;
constexpr ALG_ID CALG_SHA_512 = 0x800E;
constexpr ALG_ID CALG_DES = 0x6601;
constexpr ALG_ID CALG_3DES = 0x6603;
constexpr ALG_ID CALG_AES_128 = 0x660E;
constexpr ALG_ID CALG_AES_192 = 0x660F;
constexpr ALG_ID CALG_AES_256 = 0x6610;
constexpr ALG_ID CALG_RC4 = 0x6801;
constexpr ALG_ID CALG_RSA_KEYX = 0xA400;
constexpr ALG_ID CALG_DH_EPHEM = 0xAA02;
constexpr ALG_ID CALG_ECDH = 0xAA05;
constexpr ALG_ID CALG_ECDH_EPHEM = 0xAE06;

// What a connection negotiated (the connection-information record).
struct ConnectionInfo {
  DWORD dwProtocol = 0;
  ALG_ID aiCipher = 0;
  DWORD dwCipherStrength = 0;
  ALG_ID aiHash = 0;
  DWORD dwHashStrength = 0;
  ALG_ID aiExch = 0;
  DWORD dwExchStrength = 0;
};

// The algorithm names of a connection, as the secure channel names them.
struct CipherInfo {
  std::u16string szCipher, szHash, szExchange;
};

// Sizes of one record: header, trailer and the most plaintext one record carries.
struct StreamSizes {
  DWORD cbHeader = 0;
  DWORD cbTrailer = 0;
  DWORD cbMaximumMessage = 0;
  DWORD cBuffers = 4;
  DWORD cbBlockSize = 0;
};

}  // namespace q9tls
