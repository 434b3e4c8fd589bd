// The favourite control container: one per favourite the session opens. It
// installs or updates the control the gateway names (through its own
// component updater), creates it in a host window, loads the favourite's
// parameters into it, connects an event sink to the control's default source
// interface and hands every event, with the favourite's type and name, to
// the session object. Internal: made by the session object only, never
// registered.
//
// The host window is a window of the message layer that keeps its place in
// the parent's client coordinates, its style and its visibility; the control
// is kept with it (nothing is drawn on a screen here).
#pragma once

#include <utility>
#include <vector>

#include "BindSecurityMgr.h"
#include "EventDispatcherEx.h"
#include "ParserIfc.h"
#include "com/ccombstr.h"
#include "com/object.h"
#include "com/typeinfo.h"
#include "msg/window.h"
#include "zrSmartUpdateEx.h"

inline constexpr IID IID_IInternetHostSecurityManager = q9com::MakeGuid("3AF280B6-CB3F-11D0-891E-00C04FB6BFC4");
inline constexpr GUID SID_SInternetHostSecurityManager = IID_IInternetHostSecurityManager;

constexpr DWORD URLACTION_ACTIVEX_RUN = 0x1200;
constexpr DWORD WS_CHILD = 0x40000000;
constexpr DWORD WS_CLIPCHILDREN = 0x02000000;
constexpr DWORD WS_VISIBLE_STYLE = 0x10000000;
constexpr UINT SWP_NOSIZE = 0x0001;
constexpr UINT SWP_NOMOVE = 0x0002;
constexpr UINT SWP_FRAMECHANGED = 0x0020;
constexpr UINT SWP_SHOWWINDOW = 0x0040;
constexpr UINT WM_PAINT_MESSAGE = 0x000F;
constexpr UINT WM_ENTER_MODAL_UI = 0x0400 + 48;  // 1072: wParam 1 nothing waits for the user, 0 the user must act

struct IInternetHostSecurityManager : IUnknown {
  static constexpr const IID& iid = IID_IInternetHostSecurityManager;
  virtual HRESULT GetSecurityId(BYTE* id, DWORD* idSize, DWORD_PTR reserved) = 0;
  virtual HRESULT ProcessUrlAction(DWORD action, BYTE* policy, DWORD policySize, BYTE* context, DWORD contextSize,
                                   DWORD flags, DWORD reserved) = 0;
  virtual HRESULT QueryCustomPolicy(REFGUID key, BYTE** policy, DWORD* policySize, BYTE* context, DWORD contextSize,
                                    DWORD reserved) = 0;
};

class CEventDispatcher {
 public:
  virtual HRESULT DispatchEvent(DISPID dispid, BSTR eventName, DISPPARAMS* args) = 0;
  virtual HRESULT DispatchEventWithResult(DISPID dispid, BSTR eventName, DISPPARAMS* args, VARIANT* result,
                                          EXCEPINFO* exception, UINT* argError) = 0;
  virtual ~CEventDispatcher() = default;
};

// The event sink: a dispatch object connected to the control's default
// source interface; every call becomes DispatchEventWithResult of its owner
// with the event's name from the source interface's type information.
class CEventMap : public q9com::ObjectRoot, public IDispatch {
 public:
  static constexpr DWORD kNotConnected = 0xFFFFEEEE;
  CEventMap() = default;
  virtual ~CEventMap();
  void* GetInterface(REFIID riid);

  // A sink for the control with its event table; E_POINTER for null arguments.
  static HRESULT CreateInstanceWithData(CEventMap** sink, IUnknown* control);

  HRESULT GetTypeInfoCount(UINT* count) override;
  HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* dispids) override;
  HRESULT Invoke(DISPID dispid, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* exception, UINT* argError) override;

  const IID& sourceIid() const { return m_iidSource; }
  const std::vector<std::pair<DISPID, CComBSTR>>& events() const { return m_events; }
  IUnknown* control() const { return m_spControl; }
  DWORD m_dwCookie = kNotConnected;
  CEventDispatcher* m_pOwner = nullptr;  // not referenced: the container owns the sink

 private:
  HRESULT BuildEventTable();

  GUID m_libid{};
  WORD m_wMajor = 0, m_wMinor = 0;
  IID m_iidSource{};
  std::vector<std::pair<DISPID, CComBSTR>> m_events;
  CComPtr<ITypeInfo> m_spSourceInfo;
  CComPtr<IUnknown> m_spControl;
};

class CActiveXControlContainer : public CEventDispatcher {
 public:
  ~CActiveXControlContainer() override;
  virtual HRESULT HostControl(const char16_t* codebase, HWND parent, LONG left, LONG top, LONG right, LONG bottom,
                              const char16_t* clsid);
  virtual HRESULT HostControlA(const char* codebase, HWND parent, LONG left, LONG top, LONG right, LONG bottom,
                               const char* clsid);
  // S_FALSE when a sink is connected already.
  virtual HRESULT AdviseEvents();

  // The host window's state (the message layer keeps no geometry of its own).
  struct HostPlace {
    HWND parent = nullptr;
    RECT rect{};  // in the parent's client coordinates
    DWORD style = 0;
    bool visible = false;
    unsigned paints = 0;  // redraws done
  };
  const HostPlace& hostPlace() const { return m_host; }
  IUnknown* hostedControl() const { return m_spControl; }

  CEventMap* m_pEventMap = nullptr;  // one reference
  HWND m_hHostWnd = nullptr;
  DWORD m_dwHostStyle = WS_CHILD | WS_CLIPCHILDREN;

 protected:
  // The control's IDispatch from the host window: S_OK, or a failure when the
  // window is gone or the control has none (E_FAIL).
  HRESULT ControlDispatch(CComPtr<IDispatch>& out);
  // Calls a method of the control by name, with arguments in call order.
  HRESULT CallByName(const char16_t* name, std::vector<CComBSTR>* args);
  void DestroyHost();

  HostPlace m_host;
  CComPtr<IUnknown> m_spControl;
  CComBSTR m_bstrHostCodebase;  // what the host keeps of the codebase

 private:
  static LRESULT HostWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
};

class CActiveXControlContainerEx : public q9com::ObjectRoot,
                                   public CActiveXControlContainer,
                                   public UBindStatusCallbackNotify,
                                   public IInternetHostSecurityManager,
                                   public IServiceProvider {
 public:
  CActiveXControlContainerEx() = default;
  ~CActiveXControlContainerEx() override;
  void* GetInterface(REFIID riid);
  IUnknown* GetUnknown() { return static_cast<IInternetHostSecurityManager*>(this); }

  // A new container with one reference.
  static HRESULT Create(CActiveXControlContainerEx** container);

  // CEventDispatcher
  HRESULT DispatchEvent(DISPID dispid, BSTR eventName, DISPPARAMS* args) override;
  HRESULT DispatchEventWithResult(DISPID dispid, BSTR eventName, DISPPARAMS* args, VARIANT* result,
                                  EXCEPINFO* exception, UINT* argError) override;

  virtual HRESULT CreateControl(CEventDispatcherEx* dispatcher, IUnknown* securityManager, BSTR type, BSTR name,
                                BSTR baseUrl, HWND parent, const RECT* rect, IUnknown* parameters,
                                HWND sessionWindow, BYTE loadProperties);
  virtual HRESULT Disconnect();
  virtual HRESULT GetFavoriteBindings(IUnknown** bindings, int* appCommand);
  virtual HRESULT TranslateAccelerator(MSG* msg);
  virtual HRESULT ShowControlWindow(BOOL show);
  virtual HRESULT Redraw();
  virtual HRESULT RelaunchApp();

  // UBindStatusCallbackNotify
  HRESULT OnData(UBindStatusCallback* download, const char* data, DWORD sizeOrResult) override;
  HRESULT OnObjectAvailable(UBindStatusCallback* download, REFIID riid, IUnknown* object) override;
  HRESULT OnProgress(UBindStatusCallback* download, ULONG progress, ULONG progressMax, ULONG statusCode,
                     LPCWSTR statusText) override;

  // IInternetHostSecurityManager
  HRESULT GetSecurityId(BYTE* id, DWORD* idSize, DWORD_PTR reserved) override;
  HRESULT ProcessUrlAction(DWORD action, BYTE* policy, DWORD policySize, BYTE* context, DWORD contextSize,
                           DWORD flags, DWORD reserved) override;
  HRESULT QueryCustomPolicy(REFGUID key, BYTE** policy, DWORD* policySize, BYTE* context, DWORD contextSize,
                            DWORD reserved) override;

  // IServiceProvider
  HRESULT QueryService(REFGUID service, REFIID riid, void** object) override;

  // Whether the session may drop it: closed, not inside a dispatch, not installing.
  bool Finished() const { return m_bClosed && !m_bInDispatch && !m_bInstalling; }

  CComBSTR m_bstrName;
  CComBSTR m_bstrType;
  BOOL m_bClosed = 0;
  BOOL m_bCloseRequested = 0;
  BOOL m_bInDispatch = 0;
  // The session object, not referenced: it outlives its containers and
  // clears this when it lets one go.
  CEventDispatcherEx* m_pDispatcher = nullptr;
  CComPtr<IUnknown> m_spSecurityMgr;
  CComPtr<IUnknown> m_spParams;
  CComBSTR m_bstrServerUrl;
  CComBSTR m_bstrCodebase;
  CComBSTR m_bstrClsid;
  CComBSTR m_bstrCacheFile;
  HWND m_hParentWnd = nullptr;
  HWND m_hSessionWnd = nullptr;
  RECT m_rcControl{};
  BYTE m_bLoadProperties = 1;
  BYTE m_bInstalling = 0;
  USmartUpdateEx m_update;

 private:
  // The session's download options, when its security manager has them.
  CComPtr<UBindSecurityMgrOptions> Options();
  void HandCredentials();
  HRESULT LoadProperties();
  void FireOpenFailed(HRESULT hr);
};

// Whether the module that holds an object's code carries the maker's valid
// signature (the signer check of installed components); only such a
// control gets the user's passwords.
bool IsObjectModuleTrusted(IUnknown* object);
