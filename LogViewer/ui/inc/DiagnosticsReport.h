// The diagnostics report: asks where to save it, then starts the maker's
// uninstaller tool "q9unistall" with the report switches and that path. The
// tool writes the report; the suite does not wait for it.
#pragma once

#include <string>
#include <vector>

class wxWindow;

namespace q9logview {

// The class identifier under which the outside installer registers its control.
extern const char* const kInstallerControlClsid;

// The tool in the folder of the installer control's registered module, else
// the bare name "q9unistall" (looked up in PATH when started).
std::string FindUninstallerPath();
// (tool, "/report", "/gz", "/html", "/full", "/verbose", report path).
std::vector<std::string> BuildReportCommand(const std::string& tool, const std::string& reportPath);
// Starts the tool for the report path without waiting for it: 0, or the
// system error number of the failure.
unsigned long StartDiagnosticsReport(const std::string& reportPath);

// The save dialog (default name "Q9DiagnosticsReport", extension "html",
// asking before an existing file is overwritten), then the tool; a failure
// to start it is shown in an error box, owned by the window when it is shown.
void RunDiagnosticsReport(wxWindow* window);

}  // namespace q9logview
