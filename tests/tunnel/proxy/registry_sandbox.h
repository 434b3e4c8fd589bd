// A private registry for one test: Q9_REGISTRY_ROOT points at a fresh folder.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

class RegistrySandbox {
 public:
  RegistrySandbox() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/q9reg-XXXXXX";
    dir_ = mkdtemp(pattern.data()) ? pattern : std::string();
    setenv("Q9_REGISTRY_ROOT", dir_.c_str(), 1);
  }
  ~RegistrySandbox() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};
