// What a certificate says, as text: the accessors of the certificate viewer
// and the client-certificate selection, so that no code above this layer reads
// a certificate's encoding itself.
#pragma once

#include <string>
#include <vector>

#include "crypt/wincrypt.h"

namespace q9crypt {

// The subject's (or the issuer's) distinguished name on one line
// ("C = DE, O = Example, CN = gw.example.com"), its UTF-8 kept as it is.
std::string CertNameLine(PCCERT_CONTEXT cert, bool issuer);
// The subject's (or the issuer's) common name in UTF-8; empty when it has none.
std::string CertCommonName(PCCERT_CONTEXT cert, bool issuer);
// The DNS names of the subject's alternative names, in their order.
std::vector<std::string> CertDnsNames(PCCERT_CONTEXT cert);
// The start (or the end) of the validity as text: "Jan  2 03:04:05 2025 GMT".
std::string CertValidityText(PCCERT_CONTEXT cert, bool end);
// The serial number in upper-case hexadecimal, two digits a byte from its
// first non-zero byte, as the openssl program prints it ("0A1B2C").
std::string CertSerialHex(PCCERT_CONTEXT cert);
// The enhanced key usages by their names ("TLS Web Client Authentication",
// the dotted number for one without a name); false when the certificate has
// no such extension.
bool CertKeyUsageNames(PCCERT_CONTEXT cert, std::vector<std::string>* names);
// The alias (friendly name) its PKCS#12 file gave the certificate; empty when none.
std::string CertAlias(PCCERT_CONTEXT cert);

}  // namespace q9crypt
