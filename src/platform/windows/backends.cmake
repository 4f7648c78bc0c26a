# The Windows backends, in the same libraries as the Linux ones (src/platform/CMakeLists.txt).
add_library(vornell_platform STATIC
  process.cpp
  files.cpp
  pipe_io.cpp
  windows/win_text.cpp
  windows/child_process.cpp
  windows/process_windows.cpp
  windows/paths_windows.cpp
  windows/files_windows.cpp
  windows/pipe_io_windows.cpp
  windows/instance_advice_windows.cpp
  windows/instance_lock_windows.cpp
  windows/descriptors_windows.cpp
  windows/process_list_windows.cpp
  windows/autostart_run_key.cpp
  windows/link_opener_shell.cpp
  windows/thread_timing_windows.cpp
  windows/thread_name_windows.cpp
  windows/memory_blocks_windows.cpp
  windows/local_addresses_windows.cpp
)
target_include_directories(vornell_platform PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vornell_platform PUBLIC vornell_base Threads::Threads PRIVATE shell32 ole32 advapi32 winmm iphlpapi)
# (NtQueryInformationProcess is looked up in ntdll at run time: no import library needed.)
# Message boxes for the failures a person must see, and the log file under %APPDATA%.
target_sources(vornell_platform PRIVATE windows/alert_windows.cpp windows/log_file_windows.cpp)
target_link_libraries(vornell_platform PRIVATE user32)

add_library(vornell_credentials STATIC windows/credential_store_wincred.cpp)
target_include_directories(vornell_credentials PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vornell_credentials PRIVATE vornell_platform advapi32)

# The tray, the global hotkeys and the desktop: what only the desktop shell links.
add_library(vornell_desktop STATIC
  windows/message_window.cpp
  windows/tray_win32.cpp
  windows/global_hotkeys_win32.cpp
  windows/win_keys.cpp
  shortcut_combo.cpp
)
target_include_directories(vornell_desktop PUBLIC ${PROJECT_SOURCE_DIR}/src)
# The windows are WebView2's, its runtime found without the SDK's loader (webview2_runtime.h).
target_sources(vornell_desktop PRIVATE
  windows/desktop_webview2.cpp
  windows/webview2_runtime.cpp
)
target_link_libraries(vornell_desktop PUBLIC vornell_base
  PRIVATE vornell_platform ole32 user32 gdi32 shell32 shlwapi advapi32)

# The HTTPS client: WinHTTP (TLS by Schannel, the system's certificates and proxy).
add_library(vornell_http STATIC windows/http_client_winhttp.cpp)
target_include_directories(vornell_http PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vornell_http PRIVATE vornell_platform winhttp)

add_library(vornell_self_update STATIC
  windows/self_update_windows.cpp
  windows/system_installer_windows.cpp)
target_include_directories(vornell_self_update PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vornell_self_update PRIVATE vornell_platform)
