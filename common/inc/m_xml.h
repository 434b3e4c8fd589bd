// Path-addressed access to XML documents.
//
// UXML reads: a path below the root element ("AUTH\OAUTH2\CLIENT_ID", a
// segment may be NAME[n] for the n-th child of that name, 0-based), optionally
// followed by "#" and an attribute name. It never changes the document.
//
// UXMLFile reads and writes: a path that starts with the root element's name
// (which is not compared), "PROFILE\SERVERS\SITEM[2]". Every lookup, a read
// included, creates the elements of the path that are missing.
#pragma once

#include <cstddef>
#include <memory>

#include "m_strings.h"
#include "m_xmltree.h"

class UXML {
 public:
  UXML() = default;
  ~UXML() { Clear(); }
  UXML(const UXML&) = delete;
  UXML& operator=(const UXML&) = delete;

  // True when the text was parsed and has a root element.
  bool Load(const char* text);
  void Clear();
  // True when the element (and the attribute) exist and have a value; the
  // value changes only then.
  bool GetValue(const char* path, CString& value);
  q9xml::Element* FindElement(const char* path);

  std::unique_ptr<q9xml::Tree> m_pTree;
  std::unique_ptr<q9xml::Parser> m_pParser;
  q9xml::Element* m_pRoot = nullptr;
};

class IUXMLFile {
 public:
  virtual ~IUXMLFile() = default;
  virtual bool GetIntValue(const char* path, int& value) = 0;
  virtual bool GetValue(const char* path, CString& value) = 0;
  virtual bool SetIntValue(const char* path, int value) = 0;
  virtual bool SetValue(const char* path, const char* text) = 0;
  virtual bool DeleteElement(const char* path) = 0;
};

class UXMLFile : public IUXMLFile {
 public:
  UXMLFile() = default;
  ~UXMLFile() override;
  UXMLFile(const UXMLFile&) = delete;
  UXMLFile& operator=(const UXMLFile&) = delete;

  // Works on a parser and tree that belong to the caller (never freed here).
  bool Attach(q9xml::Parser* parser, q9xml::Tree* tree);
  // Reads a document file into a tree of its own; false after an error line.
  bool Load(const char* fileName);
  // Writes the document to the file (replaced in one step: a new file is
  // written beside it and renamed over it); false after an error line.
  bool Save(const char* fileName);

  // Forgets the document: what it owns is freed, an attached tree is left to its owner. Always true.
  bool Reset();
  // Forgets the document, then reads the file (Load); true when a document was read.
  bool LoadUXML(const char* fileName);
  // Forgets the document, then parses the bytes; true when a document was read.
  bool LoadBuffer(const char* bytes, std::size_t length);
  // Save: the file is replaced only by a complete, synced document; a failure
  // to replace it is a failure.
  bool SaveUXML(const char* target) { return Save(target); }

  q9xml::Element* FindElement(const char* path);
  bool GetValue(const char* path, CString& value) override;
  // The attribute of the element at the path (created like any lookup); true
  // when the element carries it, the value possibly empty.
  bool GetAttribute(const char* path, const char* name, CString& value);
  bool GetIdAttribute(const char* path, CString& value);
  bool GetIntValue(const char* path, int& value) override;
  // A null or empty text removes the element's child elements; a text that is
  // not valid UTF-8 or holds characters a document cannot hold is refused.
  bool SetValue(const char* path, const char* text) override;
  bool SetIntValue(const char* path, int value) override;
  bool DeleteElement(const char* path) override;

  q9xml::Tree* m_pTree = nullptr;
  q9xml::Parser* m_pParser = nullptr;
  q9xml::Element* m_pRoot = nullptr;
  bool m_bAttached = false;

 private:
  void Release();

  std::unique_ptr<q9xml::Tree> m_ownedTree;
  std::unique_ptr<q9xml::Parser> m_ownedParser;
};
