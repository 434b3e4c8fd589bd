// The relay's static host table: names that control clients publish with fixed
// addresses, answered by the relay itself. The table is a singly linked list
// whose head the relay proxy holds; every operation takes that head, and the
// caller serialises them all with its configuration lock (the lookups reorder
// the table too).
#pragma once

#include <cstdint>
#include <memory>

#include "m_strings.h"
#include "win/types.h"

class StaticHostEntry {
 public:
  using Table = std::unique_ptr<StaticHostEntry>;

  // An entry holding copies of the texts; next is taken over.
  StaticHostEntry(Table next, const void* owner, const char16_t* hostName, const char16_t* address,
                  std::uint16_t answerTtl, std::uint16_t answerLimit, std::uint16_t rotate);
  StaticHostEntry(const StaticHostEntry&) = delete;
  StaticHostEntry& operator=(const StaticHostEntry&) = delete;
  // Frees the rest of the table behind this entry too, one entry at a time.
  ~StaticHostEntry();

  // A new first entry; 0, or 8 (not enough memory).
  static DWORD AddEntry(Table& table, const void* owner, const char16_t* hostName, const char16_t* address,
                        std::uint16_t answerTtl, std::uint16_t answerLimit, std::uint16_t rotate);
  // Removes the owner's first entry with exactly this name and address text; 0, or 2 (not found).
  static DWORD RemoveEntry(Table& table, const void* owner, const char16_t* hostName, const char16_t* address);
  // Removes every entry of the owner; 0 when there was one, otherwise 3.
  static DWORD RemoveAll(Table& table, const void* owner);

  // Moves the entries of the name (compared without case) to the end of the
  // table, rotated when their flag says so; the first of them, or null.
  // Walking on from it to the end of the table visits exactly those entries.
  static StaticHostEntry* FindByName(Table& table, const char16_t* queryName);
  // The entry whose address text is the address of the reverse-lookup name
  // (in-addr.arpa or ip6.arpa), moved to the end of the table; or null.
  static StaticHostEntry* FindByReverseName(Table& table, const char16_t* queryName);
  // The address text a reverse-lookup name stands for: 4.3.2.1.in-addr.arpa
  // gives 1.2.3.4, an ip6.arpa name of 32 nibbles the IPv6 text form; empty
  // for any other name.
  static CStringW ReverseNameToAddress(const char16_t* queryName);

  StaticHostEntry* nextEntry() const { return next_.get(); }

  const void* owner;
  CStringW hostName;
  CStringW address;
  std::uint16_t answerTtl;
  std::uint16_t answerLimit;
  std::uint16_t rotate;

 private:
  // Unlinks and returns the entry the slot holds; the slot then holds its successor.
  static Table Unlink(Table* slot);
  // Appends a chain at the end of the table.
  static void AppendChain(Table& table, Table chain);

  Table next_;
};
