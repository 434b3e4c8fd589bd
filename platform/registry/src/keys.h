// What an open key handle refers to, and the change watcher's interface.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "hive.h"
#include "registry/registry.h"

namespace q9registry {

// A key by path, resolved again at every use (another process may have
// changed or deleted it since it was opened).
struct KeyRef {
  // Plain: 'hive' and 'path'. Classes: 'path' below Software\Classes of the
  // user hive ('hive') and of the machine hive ('machine'); the user's wins.
  bool classes = false;
  Hive* hive = nullptr;
  Hive* machine = nullptr;
  std::vector<std::string> path;
  REGSAM access = 0;
};

// A key as one consistent reading of its hive(s) shows it.
struct View {
  std::shared_ptr<const Key> snapUser, snapMachine;
  const Key* primary = nullptr;    // the key (Plain) or the user's key (Classes)
  const Key* secondary = nullptr;  // the machine's key (Classes)
  bool classesRoot = false;        // the merged view's root, which always exists
  bool Exists() const { return primary || secondary || classesRoot; }
};

DWORD Load(const KeyRef& ref, View& view);

// A text that changes exactly when the watched parts of the key change.
std::string Digest(const KeyRef& ref, bool subtree, DWORD filter);

// Change watches (notify.cpp). 'owner' is the handle the watch belongs to.
DWORD AddWatch(const void* owner, const KeyRef& ref, bool subtree, DWORD filter, HANDLE event);
// Signals and drops the watches of a handle that is being closed.
void DropWatches(const void* owner);
// Tests the watches on a hive that this process has just written.
void CheckWatches(const Hive* hive);

}  // namespace q9registry
