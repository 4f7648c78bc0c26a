; vornell's Windows installer (NSIS 3, Debian's `nsis`), built by tools/make_windows_package.sh:
;   makensis -DVERSION=1.0.1 -DSTAGE=<folder with vornell.exe, ffmpeg.exe, README.txt, licences\>
;            -DOUTFILE=<setup.exe> [-DICON=<vornell.ico>] vornell.nsi
;
; Per user, without administrator rights, into %LOCALAPPDATA%\Programs\vornell: a folder the user
; can write, so the program's self-update can replace it there. A Start-menu entry and an entry in
; Apps & features (HKCU) with the uninstaller. `/S` runs it silently.
;
; The self-update runs this installer, verified, with `/S /UPDATE /D=<the running program's
; folder>`: vornell.exe and ffmpeg.exe are always replaced together, so a vornell.exe never runs an
; ffmpeg.exe of another release. The running files cannot be overwritten but can be renamed: they
; are set aside as *.old and removed by the next install. /UPDATE on a copy unpacked from the zip
; (no uninstaller in its folder) replaces the program's files only: it stays a zip copy, with no
; Start-menu or Apps & features entry of its own.
;
; The uninstaller removes the program, its Start-menu entry, its Apps & features entry and its
; Run-at-startup value; like `apt remove` it keeps the user's data: the settings and log in
; %APPDATA%\vornell and the stream keys in Credential Manager.

!ifndef VERSION | STAGE | OUTFILE
  !error "VERSION, STAGE and OUTFILE must be defined (-DVERSION=... -DSTAGE=... -DOUTFILE=...)"
!endif

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true
ManifestSupportedOS Win7 Win8 Win8.1 Win10

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\vornell"
; The value the program's run-at-startup setting writes (autostart_run_key.cpp).
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "vornell"
; The Evergreen WebView2 runtime's EdgeUpdate client; its "pv" value is the installed version.
!define WEBVIEW2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_DOWNLOAD "https://developer.microsoft.com/microsoft-edge/webview2/"

Name "vornell ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\vornell"
; A second install (by hand) goes where the first one went.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "vornell ${VERSION}"
; A file that cannot be written stops the install rather than leaving a mixed pair of programs.
AllowSkipFiles off
!ifdef ICON
  !define MUI_ICON "${ICON}"
  !define MUI_UNICON "${ICON}"
!endif

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "vornell"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "vornell ${VERSION} setup"
VIAddVersionKey "LegalCopyright" "Copyright (C) 2026 the vornell authors"

!define MUI_FINISHPAGE_RUN "$INSTDIR\vornell.exe"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Var update_only  ; 1: /UPDATE of a copy that was not installed by this installer (a zip copy)

Function .onInit
  StrCpy $update_only 0
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/UPDATE" $1
  ${IfNot} ${Errors}
  ${AndIfNot} ${FileExists} "$INSTDIR\uninstall.exe"
    StrCpy $update_only 1
  ${EndIf}
FunctionEnd

; vornell.exe and ffmpeg.exe are written as *.new first, then moved in together. A running
; program's file cannot be overwritten, but it can be renamed: the current one is set aside as
; *.old, whether or not it runs. When either cannot be moved in, both are put back as they were, so
; a failed install never leaves one program of a release beside the other's of another.
Var failed
Var aside_vornell
Var aside_ffmpeg

!macro MoveIn FILE ASIDE
  StrCpy ${ASIDE} 0
  ${If} $failed == 0
  ${AndIf} ${FileExists} "$INSTDIR\${FILE}"
    ClearErrors
    Rename "$INSTDIR\${FILE}" "$INSTDIR\${FILE}.old"
    ${If} ${Errors}
      StrCpy $failed 1
    ${Else}
      StrCpy ${ASIDE} 1
    ${EndIf}
  ${EndIf}
  ${If} $failed == 0
    ClearErrors
    Rename "$INSTDIR\${FILE}.new" "$INSTDIR\${FILE}"
    ${If} ${Errors}
      StrCpy $failed 1
    ${EndIf}
  ${EndIf}
!macroend

!macro PutBack FILE ASIDE
  ${If} ${ASIDE} == 1
    Delete "$INSTDIR\${FILE}"
    Rename "$INSTDIR\${FILE}.old" "$INSTDIR\${FILE}"
  ${EndIf}
  Delete "$INSTDIR\${FILE}.new"
!macroend

Section "vornell"
  SetOutPath "$INSTDIR"
  ; What an earlier install set aside; it stays while that program still runs (and then the move
  ; below fails and says so).
  Delete "$INSTDIR\vornell.exe.old"
  Delete "$INSTDIR\ffmpeg.exe.old"
  File "/oname=vornell.exe.new" "${STAGE}\vornell.exe"
  File "/oname=ffmpeg.exe.new" "${STAGE}\ffmpeg.exe"
  StrCpy $failed 0
  !insertmacro MoveIn "vornell.exe" $aside_vornell
  !insertmacro MoveIn "ffmpeg.exe" $aside_ffmpeg
  ${If} $failed == 1
    !insertmacro PutBack "vornell.exe" $aside_vornell
    !insertmacro PutBack "ffmpeg.exe" $aside_ffmpeg
    SetErrorLevel 2
    Abort "vornell.exe and ffmpeg.exe could not be replaced: end vornell and run this again."
  ${EndIf}
  File "${STAGE}\README.txt"
  SetOutPath "$INSTDIR\licences"
  File "${STAGE}\licences\*.txt"
  SetOutPath "$INSTDIR"

  ${If} $update_only == 0
    WriteUninstaller "$INSTDIR\uninstall.exe"
    CreateShortcut "$SMPROGRAMS\vornell.lnk" "$INSTDIR\vornell.exe"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "vornell"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "the vornell authors"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\vornell.exe"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
  ${EndIf}

  Call CheckWebView2
SectionEnd

; The runtime is registered per machine (WOW6432Node on 64-bit Windows, the plain key on 32-bit)
; or per user (installed without elevation); "0.0.0.0" or an empty version is what its removal
; leaves behind.
Function CheckWebView2
  ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\${WEBVIEW2_CLIENT}" "pv"
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKLM "SOFTWARE\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKCU "Software\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    DetailPrint "No Microsoft Edge WebView2 runtime found: ${WEBVIEW2_DOWNLOAD}"
    ; Silent installs (the self-update among them) never wait on a question.
    MessageBox MB_YESNO|MB_ICONINFORMATION "vornell's windows need Microsoft's WebView2 runtime, \
        which this computer does not have.$\r$\n$\r$\nWithout it vornell still streams and can be \
        steered from the Stream Deck or the OBS dock (http://127.0.0.1:3000/).$\r$\n$\r$\n\
        Open Microsoft's download page now? (Take the Evergreen Bootstrapper.)" \
        /SD IDNO IDNO done
    ExecShell "open" "${WEBVIEW2_DOWNLOAD}"
  done:
  ${Else}
    DetailPrint "Microsoft Edge WebView2 runtime $0"
  ${EndIf}
FunctionEnd

Section "Uninstall"
  ; The Run value only when it starts this copy: another copy's (a zip copy elsewhere) stays.
  ReadRegStr $0 HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ${If} $0 == '"$INSTDIR\vornell.exe"'
    DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ${EndIf}
  Delete "$SMPROGRAMS\vornell.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"

  ; What the installer and the self-update put there, by name: a folder the user chose may hold
  ; other files, which stay (and keep the folder).
  Delete "$INSTDIR\vornell.exe"
  Delete "$INSTDIR\vornell.exe.old"
  Delete "$INSTDIR\vornell.exe.new"
  Delete "$INSTDIR\ffmpeg.exe"
  Delete "$INSTDIR\ffmpeg.exe.old"
  Delete "$INSTDIR\ffmpeg.exe.new"
  Delete "$INSTDIR\vornell-update-setup.exe"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\licences\*.txt"
  RMDir "$INSTDIR\licences"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd
