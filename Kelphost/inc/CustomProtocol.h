// Registration of the host as the handler of its URL scheme. A desktop entry
// "<scheme without '-'>-handler.desktop" runs the handler with the address as
// one argument and is made the default for "x-scheme-handler/<scheme>":
// - user scope: the entry in $XDG_DATA_HOME/applications (default
//   ~/.local/share/applications), the default set with `xdg-mime default`;
// - machine scope: the entry in the applications folder and the default in
//   the mimeapps.list that the machine's settings name (values
//   "ApplicationsFolder" and "MimeAppsList" under
//   HKLM\SOFTWARE\Halbrook\RemoteAccess\NAHost; defaults
//   /usr/share/applications and /etc/xdg/mimeapps.list), other entries kept.
// `update-desktop-database` refreshes the folder's cache when it is installed.
#pragma once

#include <string>

#include "m_strings.h"

namespace q9 {
namespace CustomProtocol {

inline constexpr const char* kSettingsKey = "SOFTWARE\\Halbrook\\RemoteAccess\\NAHost";
inline constexpr const char* kDefaultApplicationsFolder = "/usr/share/applications";
inline constexpr const char* kDefaultMimeAppsList = "/etc/xdg/mimeapps.list";

// Removes an earlier registration of the scheme in the same scope, then writes
// the entry and the default. Fails with the errno of the failed write (or of
// the failed start of xdg-mime; EIO when it reports a failure) as the code.
void registerAsHandler(const CStringW& scheme, const CStringW& description, const CStringW& handlerPath, bool machine);
// Deletes the entry and the scheme's default; never fails.
void unregisterAsHandler(const CStringW& scheme, bool machine);

// The parts, exposed for their tests.
std::string DesktopFileName(const std::string& scheme);
std::string DesktopEntry(const std::string& scheme, const std::string& description, const std::string& handlerPath);
// The text of a mimeapps.list with 'mime' made to default to 'entry' (empty
// entry: with the mime's default removed); all other lines kept.
std::string SetDefaultIn(const std::string& list, const std::string& mime, const std::string& entry);
std::string ApplicationsFolder(bool machine);
std::string MimeAppsList(bool machine);

}  // namespace CustomProtocol
}  // namespace q9
