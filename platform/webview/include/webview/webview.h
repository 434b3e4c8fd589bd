// The embedded browser on this platform: WebKitGTK's web view in a wx window,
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

#include <openssl/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "webview/ole.h"

namespace q9web {

// Whether a display can be used (starts wxWidgets on the calling thread when
// nobody has). Without one, CreateWebBrowser fails.
bool DisplayAvailable();

// The browser object for CLSID_WebBrowser in-process: REGDB_E_CLASSNOTREG for
// another class or context, E_FAIL without a display, else what QueryInterface answers.
HRESULT CreateWebBrowser(REFCLSID clsid, DWORD context, REFIID riid, void** object);

// Makes the next browser of the shared store ahead of need and starts its
// page process now, so that its first page does not wait for that process:
// for a program that knows it will show a page within seconds. The next
// CreateWebBrowser's browser takes it; one not taken within 'keep' is
// dropped with its process. Nothing happens without a display or when one
// waits already.
void PrepareBrowser(std::chrono::seconds keep = std::chrono::seconds(30));

// A browser of its own for pages the suite does not trust: its website data
// (cookies, cache, storage) lives in memory for the browser's life, apart
// from the store the other browsers share, and a page's window.close() reaches
// the container as WindowClosing (263) whatever the page's history.
HRESULT CreatePrivateWebBrowser(REFIID riid, void** object);

// Drops what the browser's website data keeps in its caches (memory and
// disk); E_ABORT when that did not end in time.
HRESULT ClearBrowserCache(IWebBrowser2* browser, DWORD milliseconds = 5000);

// The window a handle stands for (BindWindow), as the container reads it.
bool GetClientRect(HWND window, RECT* rect);
bool ClientToScreen(HWND window, POINT* point);
bool MoveWindow(HWND window, LONG x, LONG y, LONG width, LONG height);
bool SetWindowText(HWND window, const char* text);
bool IsBoundWindow(HWND window);
// The X window of the wx window a handle stands for, which another process
// can place its own window in; 0 when there is none (not bound, not on X11).
unsigned long NativeWindowId(HWND window);

// Runs the GUI thread's events until 'done' answers true or the time is up;
// true when done. For programs and tests that wait on the browser.
bool PumpUntil(bool (*done)(void*), void* context, DWORD milliseconds);

// Evaluates a script in the page of a browser made here and waits for it
// (at most 'milliseconds'); the result as text (strings unquoted). For tests
// and q9probe.
HRESULT RunScript(IWebBrowser2* browser, const std::string& script, std::string* result, DWORD milliseconds = 10000);

// Starts a script in the page of a browser made here without waiting for it
// (its result is dropped): for a container that hands the page something
// from its own events. E_INVALIDARG for a browser not made here or not in place.
HRESULT PostScript(IWebBrowser2* browser, const std::string& script);

// A container's own script, run in a script world of the container's: it
// shares the page's document, but no script of the page sees its names or
// changes what it calls. It runs in each top-level document the browser
// loads from now on (with 'allFrames', in every frame's document too) once
// the document is parsed, started by the view itself: no wait inside the
// container's navigation events. Its one way back is
// window.webkit.messageHandlers[channel].postMessage(text) of that world,
// which the page cannot call; each text comes to 'receive' on the GUI thread,
// until the browser's client site is taken away. E_INVALIDARG for a browser
// not made here or not in place, or a channel it already has.
using HostScriptReceiver = std::function<void(const std::string& text)>;
HRESULT AddHostScript(IWebBrowser2* browser, const std::string& channel, const std::string& script, bool allFrames,
                      HostScriptReceiver receive);

// What a browser made here presents when a server asks for a client
// certificate. The chooser runs on the GUI thread with the server's host name
// and answers true with a certificate and its key, whose references the
// browser takes and drops; without an answer the browser presents none.
using ClientCertificateChooser = std::function<bool(const std::string& host, X509** cert, EVP_PKEY** key)>;
HRESULT SetClientCertificateChooser(IWebBrowser2* browser, ClientCertificateChooser chooser);

// The browsers' cookie store (one per process, shared by every browser made
// here). The cookies a request to the URL would carry; E_ABORT when the store
// did not answer in time.
struct WebCookie {
  std::string name, value, domain, path;
  bool secure = false;
  bool httpOnly = false;
};
HRESULT GetCookies(const std::string& url, std::vector<WebCookie>* cookies, DWORD milliseconds = 5000);
// Sets a cookie for the session (no expiry): host-only on 'domain', 'path' "/" when empty.
HRESULT SetCookie(const WebCookie& cookie, DWORD milliseconds = 5000);
// The same without waiting: 'done' runs on the GUI thread once the store has
// answered (whether it took the cookie). E_FAIL, and no call, without a store.
// Until the store has answered, every browser made here holds its
// navigations (a page is asked for with the cookies set before it), while the
// store's process and the browser's own start side by side.
HRESULT StartSetCookie(const WebCookie& cookie, std::function<void(bool ok)> done);
// Deletes the cookies of that name a request to the URL would carry.
HRESULT DeleteCookie(const std::string& url, const std::string& name, DWORD milliseconds = 5000);
// Drops every cookie of the store (the end of the browser session).
void EndBrowserSession();

// While a site's IDocHostUIHandler::TranslateAccelerator runs for a key
// press of the view: whether the control key was held.
bool KeyControlDown();
// Likewise: whether the Alt key was held.
bool KeyAltDown();

// While a page's call of window.external runs: the address of that page (as
// the page's own process knows it); empty otherwise.
std::string CallerDocument();

}  // namespace q9web
