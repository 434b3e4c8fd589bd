// Text helpers of the client: wide text as UTF-8 and splitting at separators.
// (The keyed command texts are read by UHashTable::loadKeyedText, m_object.h.)
#pragma once

#include <string>
#include <vector>

#include "m_strings.h"
#include "m_type_conversion.h"

// (A wide text's UTF-8 bytes: ToUtf8String, m_type_conversion.h.)
// The UTF-8 form of the text cut at every separator character; empty pieces
// between adjacent separators are kept; an empty text gives no pieces.
std::vector<std::string> SplitString(const CStringW& text, const std::string& separators);
