/*
 * Keeps server entries: sets their addresses, finds them by exact server or alias text, and
 * removes them by identity, not by equal content.
 */
#include "ULastInfo.h"

#include <cstring>

#include "m_crypted.h"

ULastInfo::~ULastInfo() { WipeString(m_strOptionalField); }

void ULastInfo::SetServer(const char* address, const char* addressInUse) {
  m_strServer = address;
  m_strServerInUse = addressInUse ? addressInUse : address;
}

ULastInfo* ULastInfoList::FindServer(const char* text) {
  // An empty text would otherwise match an entry whose alias is empty.
  if (!text || !*text) return nullptr;
  for (ULastInfo& e : *this)
    if (std::strcmp(e.m_strServer, text) == 0 || std::strcmp(e.m_strAlias, text) == 0) return &e;
  return nullptr;
}

void ULastInfoList::Remove(const ULastInfo* entry) {
  for (auto it = begin(); it != end(); ++it)
    if (&*it == entry) {
      erase(it);
      // The erase invalidates the iterator, so the loop must end here.
      return;
    }
}
