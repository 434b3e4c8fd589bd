// The programs that ship inside a component's package and can be started on
// their own once the package is installed (the access host's relaunch).
#pragma once

#include "m_strings.h"

struct StandaloneComponent {
  const char* clsid;
  const char* program;  // beside the component's installed module
  const char* package;
  const char* description;
};

// The row of the class identifier (letter case aside). Throws UException
// "Fialed to find component by GUID:" with the identifier for an unknown one.
const StandaloneComponent& GetStandaloneComponentByGUID(const CString& clsid);
