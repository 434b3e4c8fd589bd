// How many network adapters are up: the session API skips its hang-up request
// when there is none.
//
// The adapter queries of this system: the newer one is a route-netlink dump
// of the links, the older one the interface list of getifaddrs; an adapter's
// row is read by its index. An adapter counts when it is up and has a
// carrier (running); loopback adapters never count.
#pragma once

#include "win/types.h"

class CNetworkInfo {
 public:
  // How one query lists the adapters: their indexes, and whether each is a loopback.
  struct Adapter {
    unsigned index;
    bool loopback;
  };
  using ListProc = DWORD (*)(void* buffer, DWORD* size, Adapter* out, DWORD* count);
  // The operational status of an adapter by index (4 connected, 5 operational, lower: not).
  using RowProc = DWORD (*)(unsigned index, DWORD* operStatus);

  CNetworkInfo() = default;
  virtual ~CNetworkInfo();
  CNetworkInfo(const CNetworkInfo&) = delete;
  CNetworkInfo& operator=(const CNetworkInfo&) = delete;

  // Binds the queries that are not bound yet; 0.
  int Init();
  // The number of adapters that are up; 0 on any failure.
  int GetNumOfAdapters2();
  // The same through the older query.
  int GetNumOfAdaptersFallback();

  // For tests: the queries bound by Init (null: not bound).
  ListProc m_pGetAdaptersInfo = nullptr;
  RowProc m_pGetIfEntry = nullptr;
  ListProc m_pGetAdaptersAddresses = nullptr;
};
