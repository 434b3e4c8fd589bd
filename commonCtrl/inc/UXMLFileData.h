// Profile documents with protected values (UXMLFileData) and with a signature
// file that proves them untouched (UXMLSignedFileData).
//
// A protected value is the Base64 text of a blob of the user's stored-secret
// protection (crypt/dpapi.h) made with the description "data" and the 12-byte
// profile-value entropy. A signature file, the document's path followed by
// ".sig", holds the UTF-16LE text (no byte-order mark, no terminator) of the
// Base64 form of such a blob of the document's 16-byte MD5 digest, made with
// the signature entropy instead.
//
// The entropies are the machine settings ProfileValueEntropy and
// ProfileSignatureEntropy (REG_BINARY, exactly 12 bytes) under
// HKEY_LOCAL_MACHINE\SOFTWARE\Halbrook\RemoteAccess; unset, the built-in
// values hold. Every reader and writer of a profile must use the same ones.
#pragma once

#include <cstddef>

#include "crypt/dpapi.h"
#include "m_digest.h"
#include "m_xml.h"

constexpr std::size_t kProfileEntropyBytes = 12;

struct ProfileEntropy {
  BYTE bytes[kProfileEntropyBytes];
};
ProfileEntropy GetProfileValueEntropy();
ProfileEntropy GetProfileSignatureEntropy();

// Whether protected bytes are UTF-16LE text as profile writers make it: an
// even number of bytes, valid UTF-16 ending with its one zero character.
// Anything else is read as ANSI (UTF-8) text.
bool IsProtectedTextUnicode(const BYTE* bytes, std::size_t length);

// A file's bytes, read whole into memory: the same bytes for the digest and
// for the parser, whatever happens to the file meanwhile.
class MemoryMappedFile {
 public:
  MemoryMappedFile() = default;
  MemoryMappedFile(const MemoryMappedFile&) = delete;
  MemoryMappedFile& operator=(const MemoryMappedFile&) = delete;
  ~MemoryMappedFile() { Unload(); }

  // 0, or the failure as an HRESULT after an error line: "Create() failed"
  // when the file cannot be opened, "MapFile() failed" when it cannot be read
  // (an empty file, as one that cannot be mapped, fails here too).
  HRESULT Load(const char* path);
  void Unload();
  const BYTE* Data() const { return m_bytes.data(); }
  std::size_t Size() const { return m_bytes.size(); }

 private:
  q9crypt::SecretBytes m_bytes;
};

class UXMLFileData : public UXMLFile {
 public:
  // Decodes the Base64 text and opens the blob with the entropy.
  bool ReadProtectedData(const char* text, const ProfileEntropy& entropy, q9crypt::SecretBytes& data);
  // Protects the bytes with the entropy; the Base64 text of the blob.
  bool WriteProtectedData(const ProfileEntropy& entropy, DWORD flags, const void* data, std::size_t length,
                          CString& text);
  // The protected value at the path, opened with the profile-value entropy.
  bool GetProtectedBlob(const char* path, q9crypt::SecretBytes& data);
  // The protected value as text (UTF-16 when the bytes are, else ANSI), up to its first zero character.
  bool GetProtectedString(const char* path, CString& text);
  // Protects the bytes with the profile-value entropy and stores the text at the path.
  bool SetProtectedString(const char* path, DWORD flags, const void* data, std::size_t length);

  bool m_bProtectionEnabled = true;
};

class UXMLSignedFileData : public UXMLFileData {
 public:
  enum LoadState { kNotLoaded = 0, kLoaded = 1, kSignatureInvalid = 2 };

  // Not signed: a plain load. Signed: the document is parsed from exactly the
  // bytes whose digest the signature file holds; when they do not match, the
  // warning "Failed to check signature of file %1", state 2, and the document
  // stays as it was. A save that was cut short after its signature file was
  // replaced is completed first (see SaveUXML).
  bool LoadUXMLEx(const char* path, bool isSigned);
  bool CheckSignature(const char* path);
  // The Base64 text of the protected digest of the file's bytes.
  bool ComputeProtectedHash(const char* path, CString& text);
  // Writes the signature text to the file (replaced in one step).
  bool SaveHash(const char* signaturePath, const CString& text);
  // Not signed: UXMLFile::SaveUXML. Signed: the document and its signature
  // are written to new files beside the target ("NAME.pending.XXXXXX",
  // "NAME.sig.pending.XXXXXX") and synced; then the signature file is renamed
  // into place, then the document. A crash or failure between the two renames
  // leaves the new document's pending file, which the next signed load finds by
  // its digest and renames into place, so the pair is never left mismatched
  // for good and the profile is never reset for it. Any failure is reported.
  bool SaveUXML(const char* target);
  // This document becomes a copy of the other (state 1).
  bool CopyFrom(UXMLFile& other);

  int m_iLoadState = kNotLoaded;
  CMD5 m_hash;
  bool m_bSigned = false;

 private:
  bool ReadSignature(const char* path, q9crypt::SecretBytes& digest);
  bool DigestMatches(const q9crypt::SecretBytes& digest, const MemoryMappedFile& document);
  bool CheckSignatureOf(const char* path, MemoryMappedFile& document);
  bool CompletePendingSave(const char* path);
};
