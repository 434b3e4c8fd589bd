// What the mapped values of the DNS client keys stand for: the resolver
// file's lines, or systemd-resolved's link settings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "registry/registry.h"

namespace q9resolver {

class Settings {
 public:
  virtual ~Settings() = default;
  // The search list; ERROR_FILE_NOT_FOUND when there is none.
  virtual LSTATUS Search(std::vector<std::string>* domains) = 0;
  // An empty list takes the search list away.
  virtual LSTATUS SetSearch(const std::vector<std::string>& domains) = 0;
  // Whether "Domain" stands for a setting here (else it is the registry's).
  virtual bool HasDomain() const = 0;
  virtual LSTATUS Domain(std::string* domain) = 0;
  virtual LSTATUS SetDomain(const std::string& domain) = 0;
  // Whether the link's "NameServer" stands for a setting here.
  virtual bool OwnsServers(std::uint32_t link) const = 0;
  virtual LSTATUS NameServers(std::uint32_t link, std::vector<std::string>* servers) = 0;
  virtual LSTATUS SetNameServers(std::uint32_t link, const std::vector<std::string>& servers) = 0;
};

// systemd-resolved over the system bus: the search list is the search
// domains of the link `searchLink` (the default route's), each link's servers its own.
std::shared_ptr<Settings> ResolvedSettings(std::uint32_t searchLink);

}  // namespace q9resolver
