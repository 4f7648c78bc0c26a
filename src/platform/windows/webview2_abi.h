#pragma once
// The part of the WebView2 COM interface that the desktop uses, declared here because the SDK's
// headers and loader are not packaged for our build machines. Each interface is a pointer to a
// table of function pointers, as COM lays it out: IUnknown's three slots, then the interface's own
// methods in the order of the SDK's IDL. Only the methods we call carry a signature; the others
// are `Slot`s that hold their place. A slot in the wrong place still compiles and links, and calls
// the wrong method at run time, so every table's length and the index of every method we call is
// checked below at compile time against the published order.
//
// Where the order comes from (each table was read in at least two sources that do not copy each
// other; the interface versions are those of the first release, SDK 1.0.622 / runtime 86, except
// ICoreWebView2Controller2 of SDK 1.0.774; COM tables never change once released):
//  - Microsoft's Win32 API reference of the C vtable structs generated from WebView2.h
//    (MicrosoftDocs/winapps-win32-api, content/webview2/ns-webview2-<interface>vtbl.md, fields in
//    header order) for ICoreWebView2, ICoreWebView2Controller, ICoreWebView2Controller2,
//    ICoreWebView2Environment, ICoreWebView2WebMessageReceivedEventArgs,
//    ICoreWebView2NewWindowRequestedEventArgs, ICoreWebView2WebResourceRequestedEventArgs and
//    ICoreWebView2WebResourceRequest; Microsoft's alphabetical member pages
//    (learn.microsoft.com, microsoft-edge/webview2/reference/win32) for the signatures and the
//    handlers' single Invoke.
//  - The Rust bindings generated from the SDK's metadata: webview2-com-sys 0.34
//    (ICoreWebView2_Vtbl, 59 fields; ICoreWebView2Controller_Vtbl, 24 fields;
//    ICoreWebView2Environment_Vtbl; the NewWindowRequestedEventArgs and Controller2 traits) and
//    webview2-sys 0.1 (ICoreWebView2VTable, ICoreWebView2EnvironmentVTable, the Controller2 trait,
//    the handlers' Invoke).
//  - The hand-written Go tables of jchv/go-webview2 (pkg/edge: ICoreWebView2,
//    ICoreWebView2Controller, the environment, the web message, web resource request and web
//    resource requested arguments).
//  - Interface ids: the IID tables of two unrelated bindings (an AutoIt WebView2 UDF and a Zig
//    binding checked against WebView2.h of SDK 1.0.4258.31), and go-webview2 for the controller's
//    second version.
//  - The export of EmbeddedBrowserWebView.dll and its arguments: the open-source loaders
//    OpenWebView2Loader and webview/webview, as described by two further projects' notes.

#include <windows.h>

#include <objidl.h>

#include <cstddef>
#include <cstdint>

namespace vornell::platform::webview2 {

// A slot whose method we never call: it only keeps the later slots in place.
using Slot = void*;

struct EventRegistrationToken {
  int64_t value;
};

// COREWEBVIEW2_COLOR: passed by value in four bytes.
struct Color {
  BYTE a;
  BYTE r;
  BYTE g;
  BYTE b;
};

// COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL: a filter for every kind of request.
inline constexpr int kWebResourceContextAll = 0;
// COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC: focus handed over by the host, not by Tab.
inline constexpr int kMoveFocusProgrammatic = 0;

struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2WebMessageReceivedEventArgs;
struct ICoreWebView2NewWindowRequestedEventArgs;
struct ICoreWebView2WebResourceRequestedEventArgs;
struct ICoreWebView2WebResourceRequest;
struct ICoreWebView2WebResourceResponse;

// IUnknown's three slots, first in every table.
template <typename Self>
struct UnknownSlots {
  HRESULT(STDMETHODCALLTYPE* QueryInterface)(Self* self, REFIID riid, void** object);
  ULONG(STDMETHODCALLTYPE* AddRef)(Self* self);
  ULONG(STDMETHODCALLTYPE* Release)(Self* self);
};

// The completion handlers and event handlers that we implement have one method after IUnknown.
template <typename Self, typename... Args>
struct HandlerVtbl {
  UnknownSlots<Self> unknown;
  HRESULT(STDMETHODCALLTYPE* Invoke)(Self* self, Args... args);
};

struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler {
  const HandlerVtbl<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                    ICoreWebView2Environment*>* lpVtbl;
};
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler {
  const HandlerVtbl<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                    ICoreWebView2Controller*>* lpVtbl;
};
struct ICoreWebView2WebMessageReceivedEventHandler {
  const HandlerVtbl<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                    ICoreWebView2WebMessageReceivedEventArgs*>* lpVtbl;
};
struct ICoreWebView2NewWindowRequestedEventHandler {
  const HandlerVtbl<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                    ICoreWebView2NewWindowRequestedEventArgs*>* lpVtbl;
};
struct ICoreWebView2WebResourceRequestedEventHandler {
  const HandlerVtbl<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                    ICoreWebView2WebResourceRequestedEventArgs*>* lpVtbl;
};
// The result of ExecuteScript arrives as JSON.
struct ICoreWebView2ExecuteScriptCompletedHandler {
  const HandlerVtbl<ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>* lpVtbl;
};
// The id of an added document-start script.
struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler {
  const HandlerVtbl<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT,
                    LPCWSTR>* lpVtbl;
};

struct ICoreWebView2EnvironmentVtbl {
  UnknownSlots<ICoreWebView2Environment> unknown;
  HRESULT(STDMETHODCALLTYPE* CreateCoreWebView2Controller)
  (ICoreWebView2Environment* self, HWND parent_window,
   ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler);
  HRESULT(STDMETHODCALLTYPE* CreateWebResourceResponse)
  (ICoreWebView2Environment* self, IStream* content, int status_code, LPCWSTR reason_phrase,
   LPCWSTR headers, ICoreWebView2WebResourceResponse** response);
  Slot get_BrowserVersionString;
  Slot add_NewBrowserVersionAvailable;
  Slot remove_NewBrowserVersionAvailable;
};
struct ICoreWebView2Environment {
  const ICoreWebView2EnvironmentVtbl* lpVtbl;
};

struct ICoreWebView2ControllerVtbl {
  UnknownSlots<ICoreWebView2Controller> unknown;
  Slot get_IsVisible;
  HRESULT(STDMETHODCALLTYPE* put_IsVisible)(ICoreWebView2Controller* self, BOOL is_visible);
  Slot get_Bounds;
  HRESULT(STDMETHODCALLTYPE* put_Bounds)(ICoreWebView2Controller* self, RECT bounds);
  Slot get_ZoomFactor;
  Slot put_ZoomFactor;
  Slot add_ZoomFactorChanged;
  Slot remove_ZoomFactorChanged;
  Slot SetBoundsAndZoomFactor;
  HRESULT(STDMETHODCALLTYPE* MoveFocus)(ICoreWebView2Controller* self, int reason);
  Slot add_MoveFocusRequested;
  Slot remove_MoveFocusRequested;
  Slot add_GotFocus;
  Slot remove_GotFocus;
  Slot add_LostFocus;
  Slot remove_LostFocus;
  Slot add_AcceleratorKeyPressed;
  Slot remove_AcceleratorKeyPressed;
  Slot get_ParentWindow;
  Slot put_ParentWindow;
  HRESULT(STDMETHODCALLTYPE* NotifyParentWindowPositionChanged)(ICoreWebView2Controller* self);
  HRESULT(STDMETHODCALLTYPE* Close)(ICoreWebView2Controller* self);
  HRESULT(STDMETHODCALLTYPE* get_CoreWebView2)
  (ICoreWebView2Controller* self, ICoreWebView2** core_webview);
};
struct ICoreWebView2Controller {
  const ICoreWebView2ControllerVtbl* lpVtbl;
};

// The controller's second version: the colour shown where the page draws nothing.
struct ICoreWebView2Controller2;
struct ICoreWebView2Controller2Vtbl {
  ICoreWebView2ControllerVtbl base;
  Slot get_DefaultBackgroundColor;
  HRESULT(STDMETHODCALLTYPE* put_DefaultBackgroundColor)
  (ICoreWebView2Controller2* self, Color color);
};
struct ICoreWebView2Controller2 {
  const ICoreWebView2Controller2Vtbl* lpVtbl;
};

struct ICoreWebView2Vtbl {
  UnknownSlots<ICoreWebView2> unknown;
  Slot get_Settings;
  HRESULT(STDMETHODCALLTYPE* get_Source)(ICoreWebView2* self, LPWSTR* uri);
  HRESULT(STDMETHODCALLTYPE* Navigate)(ICoreWebView2* self, LPCWSTR uri);
  Slot NavigateToString;
  Slot add_NavigationStarting;
  Slot remove_NavigationStarting;
  Slot add_ContentLoading;
  Slot remove_ContentLoading;
  Slot add_SourceChanged;
  Slot remove_SourceChanged;
  Slot add_HistoryChanged;
  Slot remove_HistoryChanged;
  Slot add_NavigationCompleted;
  Slot remove_NavigationCompleted;
  Slot add_FrameNavigationStarting;
  Slot remove_FrameNavigationStarting;
  Slot add_FrameNavigationCompleted;
  Slot remove_FrameNavigationCompleted;
  Slot add_ScriptDialogOpening;
  Slot remove_ScriptDialogOpening;
  Slot add_PermissionRequested;
  Slot remove_PermissionRequested;
  Slot add_ProcessFailed;
  Slot remove_ProcessFailed;
  HRESULT(STDMETHODCALLTYPE* AddScriptToExecuteOnDocumentCreated)
  (ICoreWebView2* self, LPCWSTR java_script,
   ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler);
  Slot RemoveScriptToExecuteOnDocumentCreated;
  HRESULT(STDMETHODCALLTYPE* ExecuteScript)
  (ICoreWebView2* self, LPCWSTR java_script, ICoreWebView2ExecuteScriptCompletedHandler* handler);
  Slot CapturePreview;
  Slot Reload;
  Slot PostWebMessageAsJson;
  Slot PostWebMessageAsString;
  HRESULT(STDMETHODCALLTYPE* add_WebMessageReceived)
  (ICoreWebView2* self, ICoreWebView2WebMessageReceivedEventHandler* handler,
   EventRegistrationToken* token);
  Slot remove_WebMessageReceived;
  Slot CallDevToolsProtocolMethod;
  Slot get_BrowserProcessId;
  Slot get_CanGoBack;
  Slot get_CanGoForward;
  Slot GoBack;
  Slot GoForward;
  Slot GetDevToolsProtocolEventReceiver;
  Slot Stop;
  HRESULT(STDMETHODCALLTYPE* add_NewWindowRequested)
  (ICoreWebView2* self, ICoreWebView2NewWindowRequestedEventHandler* handler,
   EventRegistrationToken* token);
  Slot remove_NewWindowRequested;
  Slot add_DocumentTitleChanged;
  Slot remove_DocumentTitleChanged;
  Slot get_DocumentTitle;
  Slot AddHostObjectToScript;
  Slot RemoveHostObjectFromScript;
  Slot OpenDevToolsWindow;
  Slot add_ContainsFullScreenElementChanged;
  Slot remove_ContainsFullScreenElementChanged;
  Slot get_ContainsFullScreenElement;
  HRESULT(STDMETHODCALLTYPE* add_WebResourceRequested)
  (ICoreWebView2* self, ICoreWebView2WebResourceRequestedEventHandler* handler,
   EventRegistrationToken* token);
  Slot remove_WebResourceRequested;
  HRESULT(STDMETHODCALLTYPE* AddWebResourceRequestedFilter)
  (ICoreWebView2* self, LPCWSTR uri, int resource_context);
  Slot RemoveWebResourceRequestedFilter;
  Slot add_WindowCloseRequested;
  Slot remove_WindowCloseRequested;
};
struct ICoreWebView2 {
  const ICoreWebView2Vtbl* lpVtbl;
};

struct ICoreWebView2WebMessageReceivedEventArgsVtbl {
  UnknownSlots<ICoreWebView2WebMessageReceivedEventArgs> unknown;
  HRESULT(STDMETHODCALLTYPE* get_Source)
  (ICoreWebView2WebMessageReceivedEventArgs* self, LPWSTR* source);
  Slot get_WebMessageAsJson;
  HRESULT(STDMETHODCALLTYPE* TryGetWebMessageAsString)
  (ICoreWebView2WebMessageReceivedEventArgs* self, LPWSTR* message);
};
struct ICoreWebView2WebMessageReceivedEventArgs {
  const ICoreWebView2WebMessageReceivedEventArgsVtbl* lpVtbl;
};

struct ICoreWebView2NewWindowRequestedEventArgsVtbl {
  UnknownSlots<ICoreWebView2NewWindowRequestedEventArgs> unknown;
  HRESULT(STDMETHODCALLTYPE* get_Uri)(ICoreWebView2NewWindowRequestedEventArgs* self, LPWSTR* uri);
  Slot put_NewWindow;
  Slot get_NewWindow;
  HRESULT(STDMETHODCALLTYPE* put_Handled)
  (ICoreWebView2NewWindowRequestedEventArgs* self, BOOL handled);
  Slot get_Handled;
  Slot get_IsUserInitiated;
  Slot GetDeferral;
  Slot get_WindowFeatures;
};
struct ICoreWebView2NewWindowRequestedEventArgs {
  const ICoreWebView2NewWindowRequestedEventArgsVtbl* lpVtbl;
};

struct ICoreWebView2WebResourceRequestedEventArgsVtbl {
  UnknownSlots<ICoreWebView2WebResourceRequestedEventArgs> unknown;
  HRESULT(STDMETHODCALLTYPE* get_Request)
  (ICoreWebView2WebResourceRequestedEventArgs* self, ICoreWebView2WebResourceRequest** request);
  Slot get_Response;
  HRESULT(STDMETHODCALLTYPE* put_Response)
  (ICoreWebView2WebResourceRequestedEventArgs* self, ICoreWebView2WebResourceResponse* response);
  Slot GetDeferral;
  Slot get_ResourceContext;
};
struct ICoreWebView2WebResourceRequestedEventArgs {
  const ICoreWebView2WebResourceRequestedEventArgsVtbl* lpVtbl;
};

struct ICoreWebView2WebResourceRequestVtbl {
  UnknownSlots<ICoreWebView2WebResourceRequest> unknown;
  HRESULT(STDMETHODCALLTYPE* get_Uri)(ICoreWebView2WebResourceRequest* self, LPWSTR* uri);
  Slot put_Uri;
  Slot get_Method;
  Slot put_Method;
  Slot get_Content;
  Slot put_Content;
  Slot get_Headers;
};
struct ICoreWebView2WebResourceRequest {
  const ICoreWebView2WebResourceRequestVtbl* lpVtbl;
};

// We only hand the response object back to the runtime and release it: IUnknown is enough.
struct ICoreWebView2WebResourceResponse {
  const UnknownSlots<ICoreWebView2WebResourceResponse>* lpVtbl;
};

// Interface ids (the SDK's uuid attributes).
inline constexpr IID kIidUnknown = {
    0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID kIidController2 = {
    0xc979903e, 0xd4ca, 0x4228, {0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab}};
inline constexpr IID kIidEnvironmentCompletedHandler = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
inline constexpr IID kIidControllerCompletedHandler = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
inline constexpr IID kIidWebMessageReceivedEventHandler = {
    0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
inline constexpr IID kIidNewWindowRequestedEventHandler = {
    0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
inline constexpr IID kIidWebResourceRequestedEventHandler = {
    0xab00b74c, 0x15f1, 0x4646, {0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71}};
inline constexpr IID kIidExecuteScriptCompletedHandler = {
    0x49511172, 0xcc67, 0x4bca, {0x99, 0x23, 0x13, 0x71, 0x12, 0xf4, 0xc4, 0xcc}};
inline constexpr IID kIidAddScriptToExecuteOnDocumentCreatedCompletedHandler = {
    0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17}};

// The environment-creation export of the runtime's EmbeddedBrowserWebView.dll, which the SDK's
// loader calls: (check for a running browser instance, runtime kind (0: the installed Evergreen
// runtime), user data folder, environment options or null, completion handler). The first
// argument is a C++ bool.
using CreateEnvironmentInternal = HRESULT(STDMETHODCALLTYPE*)(
    bool check_running_instance, int runtime_kind, LPCWSTR user_data_folder,
    IUnknown* environment_options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
inline constexpr char kCreateEnvironmentExport[] = "CreateWebViewEnvironmentWithOptionsInternal";
inline constexpr int kRuntimeKindInstalled = 0;

// The number of slots in a table, and the slot a method sits in (IUnknown's take 0 to 2).
template <typename Vtbl>
constexpr size_t slot_count() {
  return sizeof(Vtbl) / sizeof(void*);
}
#define VORNELL_WEBVIEW2_SLOT(Vtbl, method) (offsetof(Vtbl, method) / sizeof(void*))

static_assert(sizeof(Slot) == sizeof(HRESULT(STDMETHODCALLTYPE*)()),
              "a slot is one function pointer");

// Table lengths: IUnknown's 3 plus the interface's own methods.
static_assert(slot_count<ICoreWebView2EnvironmentVtbl>() == 3 + 5);
static_assert(slot_count<ICoreWebView2ControllerVtbl>() == 3 + 23);
static_assert(slot_count<ICoreWebView2Controller2Vtbl>() == 3 + 23 + 2);
static_assert(slot_count<ICoreWebView2Vtbl>() == 3 + 58);
static_assert(slot_count<ICoreWebView2WebMessageReceivedEventArgsVtbl>() == 3 + 3);
static_assert(slot_count<ICoreWebView2NewWindowRequestedEventArgsVtbl>() == 3 + 8);
static_assert(slot_count<ICoreWebView2WebResourceRequestedEventArgsVtbl>() == 3 + 5);
static_assert(slot_count<ICoreWebView2WebResourceRequestVtbl>() == 3 + 7);
static_assert(slot_count<UnknownSlots<ICoreWebView2WebResourceResponse>>() == 3);
static_assert(
    slot_count<HandlerVtbl<ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>>() ==
    3 + 1);

// The slot of every method we call.
static_assert(VORNELL_WEBVIEW2_SLOT(ICoreWebView2EnvironmentVtbl, CreateCoreWebView2Controller) ==
              3);
static_assert(VORNELL_WEBVIEW2_SLOT(ICoreWebView2EnvironmentVtbl, CreateWebResourceResponse) == 4);
static_assert(VORNELL_WEBVIEW2_SLOT(ICoreWebView2ControllerVtbl, put_IsVisible) == 4);
static_assert(VORNELL_WEBVIEW2_SLOT(ICoreWebView2ControllerVtbl, put_Bounds) == 6);
static_assert(VORNELL_WEBVIEW2_SLOT(ICoreWebView2ControllerVtbl, MoveFocus) == 12);
static_assert(VORNELL_WEBVIEW2_SLOT(ICoreWebView2ControllerVtbl,
                                    NotifyParentWindowPositionChanged) == 23);
static_assert(VORNELL_WEBVIEW2_SLOT(ICoreWebView2ControllerVtbl, Close) == 24);
static_assert(VORNELL_WEBVIEW2_SLOT(ICoreWebView2ControllerVtbl, get_CoreWebView2) == 25);
static_assert(VORNELL_WEBVIEW2_SLOT(ICoreWebView2Controller2Vtbl, put_DefaultBackgroundColor) ==
              27);
static_assert(VORNELL_WEBVIEW2_SLOT(ICoreWebView2Vtbl, get_Source) == 4);
static_assert(VORNELL_WEBVIEW2_SLOT(ICoreWebView2Vtbl, Navigate) == 5);
static_assert(VORNELL_WEBVIEW2_SLOT(ICoreWebView2Vtbl, AddScriptToExecuteOnDocumentCreated) == 27);
static_assert(VORNELL_WEBVIEW2_SLOT(ICoreWebView2Vtbl, ExecuteScript) == 29);
static_assert(VORNELL_WEBVIEW2_SLOT(ICoreWebView2Vtbl, add_WebMessageReceived) == 34);
static_assert(VORNELL_WEBVIEW2_SLOT(ICoreWebView2Vtbl, add_NewWindowRequested) == 44);
static_assert(VORNELL_WEBVIEW2_SLOT(ICoreWebView2Vtbl, add_WebResourceRequested) == 55);
static_assert(VORNELL_WEBVIEW2_SLOT(ICoreWebView2Vtbl, AddWebResourceRequestedFilter) == 57);
static_assert(VORNELL_WEBVIEW2_SLOT(ICoreWebView2WebMessageReceivedEventArgsVtbl, get_Source) == 3);
static_assert(VORNELL_WEBVIEW2_SLOT(ICoreWebView2WebMessageReceivedEventArgsVtbl,
                                    TryGetWebMessageAsString) == 5);
static_assert(VORNELL_WEBVIEW2_SLOT(ICoreWebView2NewWindowRequestedEventArgsVtbl, get_Uri) == 3);
static_assert(VORNELL_WEBVIEW2_SLOT(ICoreWebView2NewWindowRequestedEventArgsVtbl, put_Handled) ==
              6);
static_assert(VORNELL_WEBVIEW2_SLOT(ICoreWebView2WebResourceRequestedEventArgsVtbl, get_Request) ==
              3);
static_assert(VORNELL_WEBVIEW2_SLOT(ICoreWebView2WebResourceRequestedEventArgsVtbl, put_Response) ==
              5);
static_assert(VORNELL_WEBVIEW2_SLOT(ICoreWebView2WebResourceRequestVtbl, get_Uri) == 3);
using ExecuteScriptCompletedVtbl =
    HandlerVtbl<ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>;
static_assert(VORNELL_WEBVIEW2_SLOT(ExecuteScriptCompletedVtbl, Invoke) == 3);

}  // namespace vornell::platform::webview2
