// The members of the session object whose work is the part of the session
// protocol not yet in the library (the redirect resolution of the
// configuration manager). Until it is part of the library they answer
// E_NOTIMPL, and the object keeps its full vtable so that callers bind to the
// final slot order now.
#include "ZadEzorirEx.h"


HRESULT CZadEzorirEx::ResolveRedirect(BSTR, IZadEzorirCfgManagerCallback*) { return E_NOTIMPL; }

