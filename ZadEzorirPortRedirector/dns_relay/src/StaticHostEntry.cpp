/*
 * Holds a table of fixed host names and addresses as a singly linked list in which each entry owns
 * the next, and answers name and reverse lookups from it. New entries go in front, while a lookup
 * moves what it finds to the end, so lookups change the table as well. The pointers they return
 * stay owned by the table and end with the entry. No function here takes a lock, so the caller has
 * to serialise access.
 */
#include "StaticHostEntry.h"

#include <arpa/inet.h>

#include <cstring>
#include <new>
#include <vector>

#include "SockAddrHelpers.h"
#include "m_log.h"

namespace {

constexpr DWORD kFileNotFound = 2;
constexpr DWORD kPathNotFound = 3;
constexpr DWORD kNotEnoughMemory = 8;

// Null equals empty. Case counts here, unlike in FindByName, so an entry is removed only under the
// exact spelling it was added with.
bool Same(const char16_t* a, const char16_t* b) {
  return std::u16string_view(a ? a : u"") == std::u16string_view(b ? b : u"");
}

// Ends with the suffix, ASCII letters compared without case (as DNS names are).
bool EndsWithNoCase(const CStringW& name, const char16_t* suffix) {
  int n = static_cast<int>(std::char_traits<char16_t>::length(suffix));
  if (name.GetLength() < n) return false;
  return name.Right(n).CompareNoCase(suffix) == 0;
}

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// 4.3.2.1 (the part in front of ".in-addr.arpa") gives 1.2.3.4; exactly four labels.
CStringW IPv4FromLabels(const CStringW& labels) {
  CStringW parts[4];
  CStringW rest = labels;
  for (int i = 0; i < 4; ++i) {
    int dot = rest.Find(u'.');
    // A dot must follow each of the first three labels and none the fourth, so both 3.2.1 and
    // 5.4.3.2.1 give an empty string.
    if (i < 3 && dot < 0) return CStringW();
    if (i == 3 && dot >= 0) return CStringW();
    parts[i] = i < 3 ? rest.Left(dot) : rest;
    if (i < 3) rest = rest.Mid(dot + 1);
  }
  return parts[3] + u'.' + parts[2] + u'.' + parts[1] + u'.' + parts[0];
}

// 32 nibbles, each followed by a dot, the lowest nibble of the last byte first (RFC 3596).
CStringW IPv6FromNibbles(const CStringW& name) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  for (int k = 0; k < 32; ++k) {
    int v = HexValue(name[2 * k]);
    if (v < 0 || name[2 * k + 1] != u'.') return CStringW();
    // Two nibbles fill one byte, low half first: a name starting "1.2." sets byte 15 to 0x21, and
    // the last two nibbles set byte 0.
    a.sin6_addr.s6_addr[15 - k / 2] |= static_cast<std::uint8_t>(k % 2 ? v << 4 : v);
  }
  return DnsAddressToString(reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

}  // namespace

StaticHostEntry::StaticHostEntry(Table next, const void* ownerContext, const char16_t* name, const char16_t* text,
                                 std::uint16_t ttl, std::uint16_t limit, std::uint16_t rotation)
    : owner(ownerContext),
      hostName(name),
      address(text),
      answerTtl(ttl),
      answerLimit(limit),
      rotate(rotation),
      next_(std::move(next)) {}

// Frees the chain in a loop; left to the members, each destructor would run inside the previous
// one and a long table could exhaust the stack.
StaticHostEntry::~StaticHostEntry() {
  Table p = std::move(next_);
  while (p) p = std::move(p->next_);
}

// Afterwards the slot holds the entry that followed, so a loop that removes entries must look at
// the same slot again instead of advancing.
StaticHostEntry::Table StaticHostEntry::Unlink(Table* slot) {
  Table entry = std::move(*slot);
  *slot = std::move(entry->next_);
  return entry;
}

void StaticHostEntry::AppendChain(Table& table, Table chain) {
  Table* slot = &table;
  while (*slot) slot = &(*slot)->next_;
  *slot = std::move(chain);
}

DWORD StaticHostEntry::AddEntry(Table& table, const void* owner, const char16_t* hostName, const char16_t* address,
                                std::uint16_t answerTtl, std::uint16_t answerLimit, std::uint16_t rotate) {
  Table entry;
  try {
    entry = std::make_unique<StaticHostEntry>(nullptr, owner, hostName, address, answerTtl, answerLimit, rotate);
  } catch (const std::bad_alloc&) {
    Q9LOG_ERROR("StaticHostEntry::AddEntry", "Failed to allocate new entry");
    return kNotEnoughMemory;
  }
  // The old chain must move into the new entry first; assigning the table before that would
  // destroy it.
  entry->next_ = std::move(table);
  table = std::move(entry);
  return 0;
}

// Removes the first match only. AddEntry does not check for duplicates, so an entry added twice
// takes two calls.
DWORD StaticHostEntry::RemoveEntry(Table& table, const void* owner, const char16_t* hostName,
                                   const char16_t* address) {
  for (Table* slot = &table; *slot; slot = &(*slot)->next_) {
    StaticHostEntry& e = **slot;
    if (e.owner == owner && Same(e.hostName, hostName) && Same(e.address, address)) {
      Unlink(slot);
      return 0;
    }
  }
  return kFileNotFound;
}

DWORD StaticHostEntry::RemoveAll(Table& table, const void* owner) {
  bool removed = false;
  for (Table* slot = &table; *slot;) {
    if ((*slot)->owner == owner) {
      // The returned owner is dropped at once, which frees the entry.
      Unlink(slot);
      removed = true;
    } else {
      slot = &(*slot)->next_;
    }
  }
  return removed ? 0 : kPathNotFound;
}

// Returns the first entry of the reordered group. As the group now forms the end of the table, the
// rest of it follows through next_ with no other name in between.
StaticHostEntry* StaticHostEntry::FindByName(Table& table, const char16_t* queryName) {
  // The matches in answer order. With rotation each one after the second goes
  // in front of the last, so the group's first entry ends up last: A B C D
  // comes back as B C D A.
  std::vector<Table> chain;
  for (Table* slot = &table; *slot;) {
    if ((*slot)->hostName.CompareNoCase(queryName) != 0) {
      slot = &(*slot)->next_;
      continue;
    }
    Table entry = Unlink(slot);
    if (entry->rotate == 1) {
      // Traced for A B C D: A, then B A, then B C A, then B C D A.
      auto at = chain.size() >= 2 ? chain.end() - 1 : chain.begin();
      chain.insert(at, std::move(entry));
    } else {
      chain.push_back(std::move(entry));
    }
  }
  if (chain.empty()) return nullptr;
  // Linked from the back, because an entry must own its followers before it is moved into the one
  // in front.
  for (std::size_t i = chain.size() - 1; i > 0; --i) chain[i - 1]->next_ = std::move(chain[i]);
  StaticHostEntry* first = chain[0].get();
  AppendChain(table, std::move(chain[0]));
  return first;
}

// An empty result means that the name is not a reverse name this table can answer.
CStringW StaticHostEntry::ReverseNameToAddress(const char16_t* queryName) {
  CStringW name(queryName);
  if (EndsWithNoCase(name, u".in-addr.arpa")) return IPv4FromLabels(name.Left(name.GetLength() - 13));
  // 32 nibbles with their dots make 64 characters and "ip6.arpa" 8 more. The length check is what
  // lets IPv6FromNibbles index the name without bounds checks of its own.
  if (name.GetLength() == 72 && EndsWithNoCase(name, u".ip6.arpa")) return IPv6FromNibbles(name);
  return CStringW();
}

// The match is on the exact text, so a stored IPv6 address must be spelled as DnsAddressToString
// writes it. The entry found moves to the end, so names sharing one address are returned in turn
// by successive queries.
StaticHostEntry* StaticHostEntry::FindByReverseName(Table& table, const char16_t* queryName) {
  CStringW address = ReverseNameToAddress(queryName);
  if (address.IsEmpty()) return nullptr;
  for (Table* slot = &table; *slot; slot = &(*slot)->next_) {
    if ((*slot)->address == address) {
      Table entry = Unlink(slot);
      StaticHostEntry* found = entry.get();
      AppendChain(table, std::move(entry));
      return found;
    }
  }
  return nullptr;
}
