// One hive file: its cached tree and its writer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <sys/stat.h>

#include "registry/regfile.h"

namespace q9registry {

class Hive {
 public:
  // name: "HKEY_CURRENT_USER" or "HKEY_LOCAL_MACHINE"; path: the hive file.
  Hive(std::string name, std::string path, bool shared);
  ~Hive();
  Hive(const Hive&) = delete;
  Hive& operator=(const Hive&) = delete;

  // The current tree, read again when the file was replaced or changed.
  // A missing file is an empty hive. On failure returns null and sets *error.
  std::shared_ptr<const Key> Snapshot(DWORD* error);

  // Runs 'change' on a private copy of the newest tree while holding the
  // hive's file lock, then writes the copy back when 'change' returned
  // ERROR_SUCCESS and set its flag. The result is the change's or the
  // writer's error.
  using Change = std::function<DWORD(Key& root, bool& changed)>;
  DWORD Modify(const Change& change);

  // True when this process may write the hive (the folder is writable).
  bool Writable() const;

  const std::string& Name() const { return name_; }
  const std::string& Path() const { return path_; }
  const std::string& Folder() const { return folder_; }
  const std::string& FileName() const { return fileName_; }
  // Last time the file was written (0 when it does not exist).
  struct timespec WriteTime();
  // Grows with every write of the hive by a process of this user (shared
  // memory; a counter of this process alone when that cannot be had).
  std::atomic<std::uint64_t>* Counter();

 private:
  DWORD RefreshLocked();
  DWORD WriteLocked(const Key& root);

  std::string name_;
  std::string path_;
  std::string folder_;
  std::string fileName_;
  bool shared_;  // machine hive: readable by everybody
  std::mutex mu_;
  std::shared_ptr<const Key> tree_;
  bool damaged_ = false;
  // The file the tree was read from stays open, so its inode number cannot be
  // reused by a later file and "same inode" really means "same file".
  int fd_ = -1;
  struct stat st_ {};
  std::atomic<std::atomic<std::uint64_t>*> counter_{nullptr};
};

// The hive object for a predefined root key (HKEY_CURRENT_USER or
// HKEY_LOCAL_MACHINE) at the place the environment names now. Hive objects
// live until the process ends.
Hive* HiveFor(bool machine);

}  // namespace q9registry
