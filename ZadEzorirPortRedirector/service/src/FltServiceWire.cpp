/*
 * Turns the arguments of the service's procedures into wire bytes and back. FormOf sorts a
 * procedure number into one of a few argument shapes, and ReadArguments and WriteArguments both
 * switch on that shape, so the two directions must handle the same fields in the same order.
 * IsNarrow decides separately whether texts travel as UTF-8 or as wide strings; in Arguments they
 * are wide either way. Nothing is kept between calls.
 */
#include "FltServiceWire.h"

#include "win/codepage.h"

namespace fltwire {

namespace {

enum class Form { kNone, kRule, kTwoTexts, kSuffix, kOption, kOneText };

Form FormOf(std::uint16_t p) {
  switch (p) {
    case kAddMappingRule:
    case kRemoveMappingRule:
    case kEnableDynamicMapping: return Form::kRule;
    case kAddStaticEntryA:
    case kAddStaticEntryW:
    case kRemoveStaticEntryW:
    case kRemoveStaticEntryA:
    case kSetVPNDNSAccessPatternW:
    case kSetVPNDNSAccessPatternA: return Form::kTwoTexts;
    case kSetVPNDNSSuffixW:
    case kSetVPNDNSSuffixA: return Form::kSuffix;
    case kSetOption: return Form::kOption;
    case kSetExcludedDomainNamesW:
    case kSetExcludedDomainNamesA: return Form::kOneText;
    // Procedures without arguments land here, and so does a number the switch does not know;
    // ReadArguments refuses numbers from kProcedureCount up before it asks.
    default: return Form::kNone;
  }
}

// A narrow text is converted from its C string, so it ends at the first zero character even if the
// wire string is longer.
bool ReadText(bool narrow, q9rpc::Reader& in, std::u16string* out) {
  if (!narrow) return in.WString(out);
  std::string s;
  if (!in.AString(&s)) return false;
  *out = Utf8ToWide(s.c_str());
  return true;
}

void WriteText(bool narrow, const std::u16string& text, q9rpc::Writer& out) {
  if (narrow) out.AString(WideToUtf8(text.c_str()));
  else out.WString(text);
}

}  // namespace

q9rpc::InterfaceId InterfaceId() {
  q9rpc::InterfaceId id;
  q9rpc::InterfaceId::Parse(kInterfaceUuid, kVersionMajor, kVersionMinor, &id);
  return id;
}

bool IsNarrow(std::uint16_t p) {
  // A new procedure with narrow texts must be added here as well as in FormOf; otherwise its texts
  // would be read as wide ones.
  return p == kAddStaticEntryA || p == kRemoveStaticEntryA || p == kSetVPNDNSAccessPatternA ||
         p == kSetVPNDNSSuffixA || p == kSetExcludedDomainNamesA;
}

bool ReadArguments(std::uint16_t procedure, q9rpc::Reader& in, Arguments* out) {
  if (procedure >= kProcedureCount) return false;
  bool narrow = IsNarrow(procedure);
  switch (FormOf(procedure)) {
    case Form::kNone: break;
    case Form::kRule:
      if (!in.Record(&out->rule, sizeof out->rule)) return false;
      break;
    case Form::kTwoTexts:
      if (!ReadText(narrow, in, &out->first) || !ReadText(narrow, in, &out->second)) return false;
      break;
    case Form::kSuffix:
      if (!ReadText(narrow, in, &out->first) || !in.U8(&out->flag)) return false;
      break;
    case Form::kOption: {
      std::uint32_t length = 0;
      // The length is compared with the limit before the resize, so that a number from the wire
      // cannot ask for a huge buffer. A length equal to the limit passes.
      if (!in.U16(&out->code) || !in.U32(&length) || length > kMaxOptionLength) return false;
      out->data.resize(length);
      if (length && !in.Record(out->data.data(), length)) return false;
      break;
    }
    case Form::kOneText:
      if (!ReadText(narrow, in, &out->first)) return false;
      break;
  }
  // Reading every field is not enough: the reader must also be done after the last one. When false
  // comes back, *out may already be partly filled.
  return in.Done();
}

void WriteArguments(std::uint16_t procedure, const Arguments& a, q9rpc::Writer& out) {
  bool narrow = IsNarrow(procedure);
  switch (FormOf(procedure)) {
    case Form::kNone: break;
    case Form::kRule: out.Record(&a.rule, sizeof a.rule); break;
    case Form::kTwoTexts:
      WriteText(narrow, a.first, out);
      WriteText(narrow, a.second, out);
      break;
    case Form::kSuffix:
      WriteText(narrow, a.first, out);
      out.U8(a.flag);
      break;
    case Form::kOption:
      out.U16(a.code);
      out.U32(static_cast<std::uint32_t>(a.data.size()));
      // An empty option is its length 0 and no record, which matches the reading side.
      if (!a.data.empty()) out.Record(a.data.data(), a.data.size());
      break;
    case Form::kOneText: WriteText(narrow, a.first, out); break;
  }
}

const char* ProcedureName(std::uint16_t p) {
  // Indexed by procedure number, so the order must follow the numbers. A name left out would shift
  // those after it and leave a null pointer at the end.
  static const char* const kNames[kProcedureCount] = {
      "FltServiceOpen",
      "FltServiceAddMappingRule",
      "FltServiceRemoveMappingRule",
      "FltServiceAddStaticEntryA",
      "FltServiceAddStaticEntryW",
      "FltServiceRemoveStaticEntryW",
      "FltServiceRemoveStaticEntryA",
      "FltServiceSetVPNDNSAccessPatternW",
      "FltServiceSetVPNDNSAccessPatternA",
      "FltServiceRemoveVPNDNSAccessPattern",
      "FltServiceSetVPNDNSSuffixW",
      "FltServiceSetVPNDNSSuffixA",
      "FltServiceRemoveVPNDNSSuffix",
      "FltServiceClose",
      "FltServiceSetOption",
      "FltServiceSetExcludedDomainNamesW",
      "FltServiceSetExcludedDomainNamesA",
      "FltServiceRemoveExcludedDomainNames",
      "FltServiceEnableDynamicMapping",
      "FltServiceDisableDynamicMapping",
  };
  return p < kProcedureCount ? kNames[p] : "";
}

}  // namespace fltwire
