// A small reader of XML server lists: one document, loaded from a location (a
// path or a file: URL) or from its text, and elements picked by a selection
// pattern whose text is read.
//
// Patterns are relative to the document element: element names (or "*")
// joined by "/" (a child) or "//" (a descendant at any depth), each name
// optionally followed by "[n]", the zero-based position among the elements of
// that name under the same parent. "SERVERS//SITEM[0]//ADDRESS" selects the
// first SITEM's ADDRESS. The first element selected, in document order, is
// the one read.
#pragma once

#include <memory>

#include "m_strings.h"
#include "m_xmltree.h"

class UXML_MSXML {
 public:
  UXML_MSXML();
  virtual ~UXML_MSXML();
  UXML_MSXML(const UXML_MSXML&) = delete;
  UXML_MSXML& operator=(const UXML_MSXML&) = delete;

  // True when a document is loaded; with the flag set the text is where the
  // document is, else the document itself. Texts over 10240 characters, a
  // location that cannot be read and a document that is not well-formed XML
  // (a document type declaration included) are refused with the exception
  // line of this method.
  bool LoadXML(const CString& a_csText, bool a_bFromLocation);
  // True when the pattern selects an element and its text (with that of its
  // descendants, white space around it dropped) was read; the text is emptied
  // first. No document is a failure with the exception line of this method.
  bool Read(const CString& a_csPattern, CString& a_csText);

 private:
  std::unique_ptr<q9xml::Tree> m_pDocument;
};
