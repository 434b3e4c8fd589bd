/*
 * Builds combined views on a source's separate link and address lists, and holds the one source
 * the process shares, created on first use under g_lock.
 */
#include <algorithm>
#include <mutex>

#include "network/network.h"

namespace q9net {

// Both lists are fetched before the output is cleared, so a failure leaves the caller's adapters
// as they were.
DWORD Source::GetAdapters(std::vector<Adapter>* adapters) {
  std::vector<Link> links;
  std::vector<UnicastAddress> addresses;
  DWORD r = GetLinks(&links);
  if (r == ERROR_SUCCESS) r = GetAddresses(&addresses);
  if (r != ERROR_SUCCESS) return r;
  adapters->clear();
  for (auto& l : links) {
    Adapter a;
    a.link = std::move(l);
    for (const auto& u : addresses)
      if (u.index == a.link.index) a.addresses.push_back(u);
    adapters->push_back(std::move(a));
  }
  return ERROR_SUCCESS;
}

// The row is both key and result: its index, family and address select the entry.
DWORD Source::GetAddress(UnicastAddress* row) {
  std::vector<UnicastAddress> addresses;
  DWORD r = GetAddresses(&addresses);
  if (r != ERROR_SUCCESS) return r;
  auto it = std::find_if(addresses.begin(), addresses.end(),
                         [&](const UnicastAddress& a) { return SameAddress(a, *row); });
  if (it == addresses.end()) return ERROR_NOT_FOUND;
  *row = *it;
  return ERROR_SUCCESS;
}

namespace {
std::mutex g_lock;
std::shared_ptr<Source> g_source;
}  // namespace

std::shared_ptr<Source> SystemSource() {
  std::lock_guard<std::mutex> lock(g_lock);
  if (!g_source) g_source = NetlinkSource();
  return g_source;
}

// After a null source, the next SystemSource call creates a netlink one again.
void SetSystemSource(std::shared_ptr<Source> source) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_source = std::move(source);
}

}  // namespace q9net
