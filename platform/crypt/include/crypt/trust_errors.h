// The trust, chain and policy error numbers of certificate and signature checks,
// once for the whole suite: they reach events, logs and the user as they are.
#pragma once

#include "win/types.h"

// Result numbers for signature and chain checks, cast from unsigned literals so they can be
// returned as LONG, where 0 means success.
constexpr LONG TRUST_E_PROVIDER_UNKNOWN = static_cast<LONG>(0x800B0001u);
constexpr LONG TRUST_E_ACTION_UNKNOWN = static_cast<LONG>(0x800B0002u);
constexpr LONG TRUST_E_SUBJECT_FORM_UNKNOWN = static_cast<LONG>(0x800B0003u);
constexpr LONG TRUST_E_SUBJECT_NOT_TRUSTED = static_cast<LONG>(0x800B0004u);
// Also answered when a signature is present but its signer's certificate is not in the message.
constexpr LONG TRUST_E_NOSIGNATURE = static_cast<LONG>(0x800B0100u);
// Covers a certificate not yet valid too; CheckChain ranks it below signature, root and chaining
// faults.
constexpr LONG CERT_E_EXPIRED = static_cast<LONG>(0x800B0101u);
constexpr LONG CERT_E_ROLE = static_cast<LONG>(0x800B0103u);
constexpr LONG CERT_E_CRITICAL = static_cast<LONG>(0x800B0105u);
// Reported for a self-signed certificate outside the trusted roots; a missing issuer gives
// CERT_E_CHAINING.
constexpr LONG CERT_E_UNTRUSTEDROOT = static_cast<LONG>(0x800B0109u);
constexpr LONG CERT_E_CHAINING = static_cast<LONG>(0x800B010Au);
constexpr LONG TRUST_E_FAIL = static_cast<LONG>(0x800B010Bu);
constexpr LONG CERT_E_REVOKED = static_cast<LONG>(0x800B010Cu);
constexpr LONG CERT_E_UNTRUSTEDTESTROOT = static_cast<LONG>(0x800B010Du);
constexpr LONG CERT_E_CN_NO_MATCH = static_cast<LONG>(0x800B010Fu);
constexpr LONG CERT_E_WRONG_USAGE = static_cast<LONG>(0x800B0110u);
constexpr LONG TRUST_E_EXPLICIT_DISTRUST = static_cast<LONG>(0x800B0111u);
constexpr LONG CERT_E_INVALID_POLICY = static_cast<LONG>(0x800B0113u);
constexpr LONG CERT_E_INVALID_NAME = static_cast<LONG>(0x800B0114u);
// Concerns a certificate in the chain; a signer's failed signature gives NTE_BAD_SIGNATURE.
constexpr LONG TRUST_E_CERT_SIGNATURE = static_cast<LONG>(0x80096004u);
constexpr LONG TRUST_E_TIME_STAMP = static_cast<LONG>(0x80096005u);
// Besides a digest mismatch, covers unparsable signatures and cabinets whose signature does not
// end the file.
constexpr LONG TRUST_E_BAD_DIGEST = static_cast<LONG>(0x80096010u);
constexpr LONG TRUST_E_BASIC_CONSTRAINTS = static_cast<LONG>(0x80096019u);
