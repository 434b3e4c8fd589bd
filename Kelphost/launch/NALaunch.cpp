// The first steps of q9vpn's launch road, which every instance takes: the
// log, the instance count, the registration switches and the hand-over of a
// launch text to a second instance. They need neither the toolkit nor the
// browser engine, so the program runs them without loading either (the
// instance a browser starts only hands its text on).
#include "NAContainer.h"

#include "CustomProtocol.h"
#include "Process.h"
#include "com/runtime.h"
#include "m_exception.h"
#include "m_log.h"
#include "m_paths.h"
#include "m_wide.h"

namespace q9 {
namespace NAContainer {

namespace {

constexpr const char* kFunction = "wWinMain";

// The registration switches, each the whole argument text in any case; they
// end the run (quietly, or with the failed write's code). Any other text is
// left to the launch road.
void RunSwitch(const CStringW& argumentText, const CStringW& self) {
  static constexpr const char16_t* kScheme = u"q9-vpn";
  static constexpr const char16_t* kDescription = u"Q9 VRQ Network Access protocol";
  if (argumentText.CompareNoCase(u"/RegServer") == 0) {
    Always("Registering custom protocol handler per machine");
    CustomProtocol::registerAsHandler(kScheme, kDescription, self, true);
  } else if (argumentText.CompareNoCase(u"/RegServerPerUser") == 0) {
    Always("Registering custom protocol handler per user");
    CustomProtocol::registerAsHandler(kScheme, kDescription, self, false);
  } else if (argumentText.CompareNoCase(u"/UnRegServer") == 0) {
    Always("Unregistering custom protocol handler per machine");
    CustomProtocol::unregisterAsHandler(kScheme, true);
  } else if (argumentText.CompareNoCase(u"/UnRegServerPerUser") == 0) {
    Always("Unregistering custom protocol handler per user");
    CustomProtocol::unregisterAsHandler(kScheme, false);
  } else {
    return;
  }
  throw UBreakException();
}

}  // namespace

void Always(const CString& text) {
  if (IUErrorLog* log = q9log::Current()) log->WriteLogStringAlways((text + "\n").GetString());
}

UFileErrorLog& HostLog() {
  static UFileErrorLog log;
  return log;
}

void OpenHostLog() {
  try {
    HostLog().Open(SAddBackslash(SGetTempPath()) + kLogFileName, "a");
  } catch (...) {
    // Without a temporary folder the host runs without its log.
  }
}

CStringW CountInstances() {
  CStringW self = Widen(SGetModuleFileName(nullptr));
  int instances = system::countInstances(self);
  if (instances > kMaxInstances)
    Q9_THROW(-1, kFunction, "Too many instances already running (count)", SFormat("%d", instances));
  return self;
}

CoInitializer::CoInitializer() {
  if (CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED) < 0) Q9_THROW(-1, kFunction, "Failed to Initialize COM library");
}
CoInitializer::~CoInitializer() { CoUninitialize(); }

bool HasLaunchText(const CStringW& commandArguments) { return !CleanArgumentText(commandArguments).IsEmpty(); }

int FirstInstance(const CStringW& commandArguments) {
  OpenHostLog();
  int result = 0;
  try {
    CStringW self = CountInstances();
    CStringW argumentText = CleanArgumentText(commandArguments);
    CoInitializer com;
    RunSwitch(argumentText, self);
    Always("Start child process");
    system::startProcessWithParamsToSTDIN(self, argumentText);
  } catch (const UBreakException&) {
  } catch (const UException& e) {
    result = e.m_iCode;
    Q9LOG_CAUGHT(kFunction, "EXCEPTION");
  } catch (...) {
    result = -1;
    Q9LOG_CAUGHT(kFunction, "EXCEPTION");
  }
  Always("exit");
  return result;
}

int ExitStatus(int code) {
  if (code >= 0 && code <= 254) return code;
  if (code == -1) return 255;
  Always(SFormat("exit code %d (0x%x) leaves the process as 254", code, static_cast<unsigned>(code)));
  return 254;
}

}  // namespace NAContainer
}  // namespace q9
