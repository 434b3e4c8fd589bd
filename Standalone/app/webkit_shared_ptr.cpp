// The one out-of-line release of shared pointers that the program exports.
// The web logon runs WebKit in this process, and JavaScriptCore (built
// without the sanitizers and without type information for its own classes)
// binds to the program's copy; this copy is built without the sanitizer's
// vptr check, which cannot read JavaScriptCore's objects.
#include <memory>

template class std::_Sp_counted_base<__gnu_cxx::_S_atomic>;
