// The entry of libzrKelphost.so: load and unload, the class table and the
// server exports.
#include "KelphostRegistration.h"
#include "ZRKelphost.h"
#include "com/runtime.h"
#include "m_filelog.h"
#include "m_log.h"

namespace {

// Opens the log when the library is loaded and closes it at unload, while the exported functions
// hand COM's class, unload and registration calls on to q9com and q9kelphost. The table pairs a
// class id with the function that creates its object.
const q9com::ClassEntry kClasses[] = {
    {&CLSID_ZRKelphost, &CreateKelphostControl},
};

// Load and unload of the library.
struct LibraryEntry {
  LibraryEntry() {
    // The log is opened first because the next line already writes to it.
    m_log.log().Open("KELPHOST", "w");
    Q9LOG_DETAILF("::DllMain", "ActiveX control location: \"%1\"", q9kelphost::ThisModulePath().c_str());
  }
  ~LibraryEntry() {
    m_log.log().Close();
  }
  UModuleFileLog m_log;
} g_entry;

}  // namespace

// The 1 is the number of entries in kClasses and must grow with the table.
extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
  return q9com::GetClassObjectFrom(kClasses, 1, clsid, riid, object);
}

extern "C" HRESULT DllCanUnloadNow() { return q9com::ModuleLockCount() == 0 ? S_OK : S_FALSE; }

extern "C" HRESULT DllRegisterServer() { return q9kelphost::RegisterServer(); }
extern "C" HRESULT DllRegisterServerUser() { return q9kelphost::RegisterServerUser(); }
extern "C" HRESULT DllUnregisterServer() { return q9kelphost::UnregisterServer(); }
extern "C" HRESULT DllUnregisterServerUser() { return q9kelphost::UnregisterServerUser(); }
