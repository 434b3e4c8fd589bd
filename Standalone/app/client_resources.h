// The client program's resources: its string table and the numbers of its
// messages, message-box styles and answers.
#pragma once

#include "dlg/dialog.h"
#include "m_strings.h"

// Strings of the client's table.
constexpr UINT IDS_OLE_INIT_FAILED = 65192;
constexpr UINT IDS_PRODUCT_NAME = 57344;
constexpr UINT IDS_ANOTHER_SESSION = 65535;
constexpr UINT IDS_INIT_FAILED = 61206;
constexpr UINT IDS_API_SIGNATURE_FAILED = 2401;

// Private messages of the main window that other processes may send it.
constexpr UINT WM_ATTENTION = WM_USER + 48;      // 1072: 0 before and 1 after a modal box
constexpr UINT WM_REQUEST_EXIT = WM_USER + 52;   // 1076
constexpr UINT WM_QUERY_HIDDEN = WM_USER + 53;   // 1077

// Message-box styles and answers.
constexpr UINT MB_OK = 0x00000000;
constexpr UINT MB_OKCANCEL = 0x00000001;
constexpr UINT MB_YESNO = 0x00000004;
constexpr UINT MB_ICONERROR = 0x00000010;
constexpr UINT MB_ICONQUESTION = 0x00000020;
constexpr UINT MB_ICONWARNING = 0x00000030;
constexpr UINT MB_ICONINFORMATION = 0x00000040;

// The module that holds the client's string table.
q9dlg::ResourceModule& ClientResources();
// A string of the table in the user's language (English when it has no other).
CString LoadClientString(UINT id);
