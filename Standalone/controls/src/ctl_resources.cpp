/*
 * Holds the one ResourceModule that Program creates on its first call.
 */
#include "ctl_resources.h"

namespace q9ctl {

ResourceModule& ResourceModule::Program() {
  static ResourceModule module;
  return module;
}

}  // namespace q9ctl
