// The embedded browser on this platform: wxWidgets' web view on WebKitGTK,
// shaped as the browser control a container sites in place (webview/ole.h).
//
// Windows: a container names its parent window by a message-layer handle; the
// program binds that handle to the wx window that stands for it (BindWindow in
// webview/webview_wx.h), and the browser becomes a child of that wx window.
// Everything runs on the GUI thread (the thread that runs wxWidgets).
//
// window.external: a web-process extension (q9webext) gives every frame's
// window an 'external' object whose reads, writes and calls travel, in the
// same script turn, over a private socket to this process, where they become
// GetIDsOfNames and Invoke on the dispatch object that the client site's
// IDocHostUIHandler::GetExternal hands out. Objects that come back (a
// dictionary) are handed to the page as further such objects.
//
// Server certificates: the browser loads a page only when the suite's own
// decision (q9tls::ServerCertificateError) accepts its certificate.
#pragma once

#include <string>

#include "webview/ole.h"

namespace q9web {

// Whether a display can be used (starts wxWidgets on the calling thread when
// nobody has). Without one, CreateWebBrowser fails.
bool DisplayAvailable();

// The browser object for CLSID_WebBrowser in-process: REGDB_E_CLASSNOTREG for
// another class or context, E_FAIL without a display, else what QueryInterface answers.
HRESULT CreateWebBrowser(REFCLSID clsid, DWORD context, REFIID riid, void** object);

// The window a handle stands for (BindWindow), as the container reads it.
bool GetClientRect(HWND window, RECT* rect);
bool ClientToScreen(HWND window, POINT* point);
bool MoveWindow(HWND window, LONG x, LONG y, LONG width, LONG height);
bool SetWindowText(HWND window, const char* text);
bool IsBoundWindow(HWND window);

// Runs the GUI thread's events until 'done' answers true or the time is up;
// true when done. For programs and tests that wait on the browser.
bool PumpUntil(bool (*done)(void*), void* context, DWORD milliseconds);

// Evaluates a script in the page of a browser made here and waits for it
// (at most 'milliseconds'); the result as text (strings unquoted). For tests
// and q9probe.
HRESULT RunScript(IWebBrowser2* browser, const std::string& script, std::string* result, DWORD milliseconds = 10000);

}  // namespace q9web
