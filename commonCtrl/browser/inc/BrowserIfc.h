// The scripting surfaces of the embedded browser: the browser container's
// IBrowserContainer (a page's window.external) and IKelphostClient (how an
// owner drives the container), the dictionary IDictionaryHelper, and the
// host container interface IKelphostContainer in its four versions, which a
// hosting control offers to the browser container. The identifiers are fixed:
// the API library, the browser-hosted control and any hosted component share them.
#pragma once

#include "com/dispatch.h"
#include "registry/registry.h"

struct IWebBrowser2;

inline constexpr IID IID_IBrowserContainer = q9com::MakeGuid("F3F463DA-5A8D-4D55-BD4E-C42374B70E42");
inline constexpr IID IID_IDictionaryHelper = q9com::MakeGuid("230BF855-ED6E-4D3D-9F1D-5E0E10EF10DB");
inline constexpr CLSID CLSID_BrowserContainer = q9com::MakeGuid("398CD2A9-6520-4487-9D20-30B93CCCB23F");
inline constexpr CLSID CLSID_DictionaryHelper = q9com::MakeGuid("A61BA11C-5FC9-48D9-BC90-1AD19C901DBE");
inline constexpr IID IID_IKelphostClient = q9com::MakeGuid("1491D9F5-B712-4574-8C93-3D341C8C2021");
inline constexpr IID IID_IKelphostContainer = q9com::MakeGuid("022883D1-ED96-4BD9-BE10-4FE66F8D2A1F");
inline constexpr IID IID_IKelphostContainer2 = q9com::MakeGuid("EDBDD078-018B-40F9-92F3-2C39D0475E44");
inline constexpr IID IID_IKelphostContainer3 = q9com::MakeGuid("6BA3E9C1-BABD-4FAD-A18E-A76D91A6CA66");
inline constexpr IID IID_IKelphostContainer4 = q9com::MakeGuid("1718D73C-DA18-4B5C-8937-352EE90145ED");

// An ordered map from text keys to values (dispids 1 to 9).
struct IDictionaryHelper : IDispatch {
  static constexpr const IID& iid = IID_IDictionaryHelper;
  virtual HRESULT Add(BSTR key, VARIANT item) = 0;
  virtual HRESULT Exists(BSTR key, LONG* bExists) = 0;
  virtual HRESULT Remove(BSTR key) = 0;
  virtual HRESULT RemoveAll() = 0;
  virtual HRESULT get_Count(LONG* pVal) = 0;
  virtual HRESULT get_Item(BSTR key, VARIANT* pVal) = 0;
  virtual HRESULT put_Item(BSTR key, VARIANT newVal) = 0;
  virtual HRESULT get_Key(BSTR key, BSTR* pVal) = 0;
  virtual HRESULT put_Key(BSTR key, BSTR newVal) = 0;
  virtual HRESULT Keys(VARIANT* pArray) = 0;
  virtual HRESULT Items(VARIANT* pArray) = 0;
};

// The page's scripting object; the browser's events and the ambient download
// control arrive on the same dispatch interface.
struct IBrowserContainer : IDispatch {
  static constexpr const IID& iid = IID_IBrowserContainer;
  virtual HRESULT OnHostClose() = 0;
  virtual HRESULT OnHostConnected(BSTR szID) = 0;
  virtual HRESULT DocumentComplete(IDispatch* pDisp, VARIANT* URL) = 0;
  virtual HRESULT NavigateError(IDispatch* pDisp, VARIANT* URL, VARIANT* TargetFrameName, VARIANT* StatusCode,
                                VARIANT_BOOL* Cancel) = 0;
  virtual HRESULT BeforeNavigate2(IDispatch* pDisp, VARIANT* URL, VARIANT* Flags, VARIANT* TargetFrameName,
                                  VARIANT* PostData, VARIANT* Headers, VARIANT_BOOL* Cancel) = 0;
  virtual HRESULT NewWindow2(IDispatch** ppDisp, VARIANT_BOOL* Cancel) = 0;
  virtual HRESULT TitleChange(BSTR szText) = 0;
  virtual HRESULT get_OnAmbientDLControl(LONG* pVal) = 0;
  virtual HRESULT ShowLogFile() = 0;
  virtual HRESULT ShowRoutingTable() = 0;
  virtual HRESULT ShowIPConfiguration() = 0;
  virtual HRESULT get_IsLogEnabled(LONG* pVal) = 0;
  virtual HRESULT put_IsLogEnabled(LONG newVal) = 0;
  virtual HRESULT get_ProxySettings(SHORT* pVal) = 0;
  virtual HRESULT put_ProxySettings(SHORT newVal) = 0;
  virtual HRESULT get_ProxyHost(BSTR* pVal) = 0;
  virtual HRESULT put_ProxyHost(BSTR newVal) = 0;
  virtual HRESULT get_ProxyPort(SHORT* pVal) = 0;
  virtual HRESULT put_ProxyPort(SHORT newVal) = 0;
  virtual HRESULT get_PACUrl(BSTR* pVal) = 0;
  virtual HRESULT put_PACUrl(BSTR newVal) = 0;
  virtual HRESULT OnEnterModalUI(LONG bEnter) = 0;
  virtual HRESULT CreateArray(IDispatch** pDisp) = 0;
  virtual HRESULT ShowWindow(INT nCmdShow) = 0;
  virtual HRESULT GetVersion(BSTR guid, BSTR* pVal) = 0;
  virtual HRESULT ShowNotification(LONG eventType, BSTR resId) = 0;
};

// How the owner drives the container (vtable only).
struct IKelphostClient : IUnknown {
  static constexpr const IID& iid = IID_IKelphostClient;
  virtual HRESULT SetHost(IUnknown* host) = 0;
  virtual HRESULT CreateUserInterface(BSTR url) = 0;
  virtual HRESULT GetWebBrowser(IWebBrowser2** browser) = 0;
  virtual HRESULT GetDocument(IDispatch** document) = 0;
  virtual HRESULT GetBrowserWindow(IDispatch** window) = 0;
  virtual HRESULT Stop() = 0;
};

// The hosting control's side; each version extends the one before.
struct IKelphostContainer : IUnknown {
  static constexpr const IID& iid = IID_IKelphostContainer;
  virtual HRESULT GetContainerState(DWORD* state) = 0;
  virtual HRESULT OnHostInitialized(DWORD set, DWORD clear) = 0;
  virtual HRESULT Failed(BSTR message, HRESULT result, BOOL messageBox) = 0;
  virtual HRESULT OnHostClose() = 0;
  virtual HRESULT OnHostConnected(BSTR id) = 0;
  virtual HRESULT GetLoggingKey(HKEY* key) = 0;
  virtual HRESULT ShowLogFile() = 0;
  virtual HRESULT IsLogEnabled(LONG* enabled) = 0;
  virtual HRESULT SetLogEnabled(LONG enabled) = 0;
  virtual HRESULT GetStoredParameter(BSTR* parameter) = 0;
  virtual HRESULT EnterModalUI(LONG enter) = 0;
};
struct IKelphostContainer2 : IKelphostContainer {
  static constexpr const IID& iid = IID_IKelphostContainer2;
  virtual HRESULT ShowRoutingTable() = 0;
  virtual HRESULT ShowIPConfiguration() = 0;
};
struct IKelphostContainer3 : IKelphostContainer2 {
  static constexpr const IID& iid = IID_IKelphostContainer3;
  virtual HRESULT ShowWindow(INT showCommand) = 0;
};
struct IKelphostContainer4 : IKelphostContainer3 {
  static constexpr const IID& iid = IID_IKelphostContainer4;
  virtual HRESULT ShowNotification(LONG eventType, BSTR resourceId) = 0;
};

// The host's state word bit: the page is initialised.
constexpr DWORD KELPHOST_STATE_PAGE_READY = 0x2;
