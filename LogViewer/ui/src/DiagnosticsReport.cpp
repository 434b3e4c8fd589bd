/*
 * Asks for an .html file name and starts an external tool to write the diagnostics there.
 * RunDiagnosticsReport shows the dialog and reports a failed start, StartDiagnosticsReport
 * launches the process, and FindUninstallerPath decides which tool that is. Nothing waits for the
 * tool to end, so a zero result means that it started, not that the report was written.
 */
#include "DiagnosticsReport.h"

#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/msgdlg.h>

#include "m_paths.h"
#include "process/process.h"
#include "zrSmartUpdateEx.h"

namespace q9logview {

const char* const kInstallerControlClsid = "{6F2A9C31-84B7-4D05-9E6A-2C57B1D3F804}";

namespace {
constexpr const char* kToolName = "q9unistall";
}

std::string FindUninstallerPath() {
  CString module;
  USmartUpdateEx::ReadInstalledPath(module, kInstallerControlClsid, CString());
  CString folder, file;
  // A module value with neither a slash nor a backslash leaves the folder empty, so the result is
  // the bare tool name.
  if (!module.IsEmpty() && (module.Find('/') >= 0 || module.Find('\\') >= 0)) SplitPath(module, folder, file);
  return std::string(folder.GetString()) + kToolName;
}

std::vector<std::string> BuildReportCommand(const std::string& tool, const std::string& reportPath) {
  return {tool, "/report", "/gz", "/html", "/full", "/verbose", reportPath};
}

unsigned long StartDiagnosticsReport(const std::string& reportPath) {
  std::string tool = FindUninstallerPath();
  q9proc::StartOptions options;
  // A name without '/' has no folder to start from, so it is looked up through the search path.
  options.searchPath = tool.find('/') == std::string::npos;
  q9proc::Process child;
  int error = child.Start(BuildReportCommand(tool, reportPath), options);
  if (error) return Win32FromErrno(error);
  child.Release();  // not waited for: reaped when it ends
  return 0;
}

void RunDiagnosticsReport(wxWindow* window) {
  wxFileDialog dialog(window, wxFileSelectorPromptStr, wxString(), "Q9DiagnosticsReport", "(*.html)|*.html",
                      wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
  if (dialog.ShowModal() != wxID_OK) return;
  wxString path = dialog.GetPath();
  // The default extension, when the name has none.
  if (wxFileName(path).GetExt().empty()) path += ".html";
  unsigned long error = StartDiagnosticsReport(std::string(path.utf8_str()));
  if (error == 0) return;
  wxWindow* owner = window && window->IsShown() ? window : nullptr;
  wxMessageBox(wxString::FromUTF8(SGetErrorText(static_cast<DWORD>(error)).GetString()), wxMessageBoxCaptionStr,
               wxOK | wxICON_ERROR, owner);
}

}  // namespace q9logview
