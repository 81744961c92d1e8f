; The setup program of Kestia Lumetra for Windows x64: a per-user install that needs no
; administrator, under the user's local programs folder. Built by cmake/parts/windows_setup.cmake
; with makensis, which passes every input as a /D definition:
;   VERSION           the program's version, "0.1.20"
;   VERSION_QUAD      the same as four numbers for the version resource, "0.1.20.0"
;   PROGRAM           kestia-lumetra.exe
;   LOADER            WebView2Loader.dll, the engine SDK's x64 loader, installed beside it
;   ICON              the program's icon (.ico)
;   FETCH             kl-setup-fetch.exe, which downloads the runtime's bootstrapper over https
;   BOOTSTRAPPER_URL  the https address of Microsoft's WebView2 bootstrapper
;   OUTPUT            the setup program's file
;
; Command line (the updater starts it with "/P /UPDATE /R /ARGS {the program's arguments}"):
;   /P       progress only, no questions
;   /UPDATE  an update over the installed copy (its folder is read from the uninstall entry)
;   /R       start the program when done
;   /ARGS    the rest of the line is the started program's command line, exactly as written
;   /S       NSIS's own: silent, with the defaults
; The uninstaller takes /S as well, and /REMOVEDATA to remove the user's data with the program.
;
; Exit status: 0 installed; 1 cancelled by the user; 2 failed (the installed copy, if any, is the
; one that was there before).

Unicode true
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma
ManifestDPIAware true

!include LogicLib.nsh
!include FileFunc.nsh
!include MUI2.nsh

!define PRODUCT "Kestia Lumetra"
!define PUBLISHER "Kestia"
!define IDENTIFIER "com.platform.terminal"
!define PROGRAM_FILE "kestia-lumetra.exe"
!define LOADER_FILE "WebView2Loader.dll"
!define ICON_FILE "kestia-lumetra.ico"
!define MARK_FILE "installed-by-setup"
!define UNINSTALLER_FILE "uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${IDENTIFIER}"
; The files are written beside the installed ones first, then each is swapped in by a rename;
; what they replace waits in the second folder until the swap is complete.
!define STAGED ".setup-new"
!define REPLACED ".setup-old"
; How long a running copy is waited for: 240 tries, a quarter of a second apart (a minute). The
; tests make setups that wait less.
!ifndef WAIT_TRIES
  !define WAIT_TRIES 240
!endif
; The runtime's registry keys (its "pv" value is its version): per machine, and for this user.
!define RUNTIME_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"

Name "${PRODUCT}"
OutFile "${OUTPUT}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
; A copy installed before is updated where it is.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION_QUAD}"
VIFileVersion "${VERSION_QUAD}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} setup"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${PUBLISHER}"

Var Passive
Var Update
Var Run
Var RunArgs
Var Swapping
Var Truncated

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING

!define MUI_PAGE_CUSTOMFUNCTION_PRE skip_the_folder
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_PRE skip_the_end
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_FUNCTION start_program
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

; ---- The command line ----

; Reads the switches before /ARGS into the variables above and keeps the rest of the line after
; "/ARGS " as it is: the updater has quoted each argument for the program's own reader. NSIS holds
; at most 1023 characters of a text: the program's arguments are not passed on cut short, but
; left out, when the line is longer.
Function read_command_line
  System::Call 'kernel32::GetCommandLineW() p.r0'
  System::Call 'kernel32::lstrlenW(p r0) i.r1'
  StrLen $2 $CMDLINE
  ${If} $1 > $2
    StrCpy $Truncated 1
  ${EndIf}
  ${GetParameters} $R0
  StrLen $R2 $R0
  StrCpy $R1 0
  next_switch:
    IntCmp $R1 $R2 done 0 done
    StrCpy $R3 $R0 1 $R1
    ${If} $R3 == " "
      IntOp $R1 $R1 + 1
      Goto next_switch
    ${EndIf}
    StrCpy $R4 $R1
    switch_end:
      IntCmp $R4 $R2 read_switch 0 read_switch
      StrCpy $R3 $R0 1 $R4
      StrCmp $R3 " " read_switch
      IntOp $R4 $R4 + 1
      Goto switch_end
    read_switch:
    IntOp $R5 $R4 - $R1
    StrCpy $R6 $R0 $R5 $R1
    ${If} $R6 == "/ARGS"
      IntOp $R4 $R4 + 1
      StrCpy $RunArgs $R0 "" $R4
      ${If} $Truncated == 1
        StrCpy $RunArgs ""
      ${EndIf}
      Goto done
    ${ElseIf} $R6 == "/P"
      StrCpy $Passive 1
    ${ElseIf} $R6 == "/UPDATE"
      StrCpy $Update 1
    ${ElseIf} $R6 == "/R"
      StrCpy $Run 1
    ${EndIf}
    StrCpy $R1 $R4
    Goto next_switch
  done:
FunctionEnd

Function .onInit
  SetShellVarContext current
  StrCpy $Swapping 0
  StrCpy $Passive 0
  StrCpy $Update 0
  StrCpy $Run 0
  StrCpy $RunArgs ""
  StrCpy $Truncated 0
  Call read_command_line
FunctionEnd

; A passive run shows the progress only. An update asks for no folder: the installed copy's is
; the one. With /R the program starts by itself, so the last page offers no start.
Function skip_the_folder
  ${If} $Passive == 1
    Abort
  ${EndIf}
  ${If} $Update == 1
  ${AndIf} ${FileExists} "$INSTDIR\${PROGRAM_FILE}"
    Abort
  ${EndIf}
FunctionEnd

Function skip_the_end
  ${If} $Passive == 1
  ${OrIf} $Run == 1
    Abort
  ${EndIf}
FunctionEnd

; The program with the arguments /ARGS gave; a command line that NSIS would cut short starts it
; without them.
Function start_program
  SetOutPath "$INSTDIR"
  StrLen $R7 "$INSTDIR\${PROGRAM_FILE}"
  StrLen $R8 $RunArgs
  IntOp $R7 $R7 + $R8
  IntOp $R7 $R7 + 8
  ${If} $R7 > ${NSIS_MAX_STRLEN}
    StrCpy $RunArgs ""
  ${EndIf}
  Exec '"$INSTDIR\${PROGRAM_FILE}" $RunArgs'
FunctionEnd

; ---- Waiting for a running copy ----

; A running program's file cannot be opened for writing (Windows keeps it while it runs), so the
; copy in the folder has ended once that open succeeds. Waits at most WAIT_TRIES quarter seconds,
; then asks the user to close it (Retry, Cancel), unless the run is unattended. $0 is 1 when the
; program has ended (or is not there), 0 when it still runs.
!macro WAIT_FOR_PROGRAM un
Function ${un}wait_for_program
  StrCpy $R0 0
  StrCpy $0 1
  try_open:
    IfFileExists "$INSTDIR\${PROGRAM_FILE}" 0 ended
    System::Call 'kernel32::CreateFileW(w "$INSTDIR\${PROGRAM_FILE}", i 0x40000000, i 0, p 0, i 3, i 0x80, p 0) p.r1'
    ${If} $1 != -1
      System::Call 'kernel32::CloseHandle(p r1)'
      Goto ended
    ${EndIf}
    IntOp $R0 $R0 + 1
    ${If} $R0 < ${WAIT_TRIES}
      Sleep 250
      Goto try_open
    ${EndIf}
    DetailPrint "${PRODUCT} is still running in $INSTDIR"
    ${If} ${Silent}
    ${OrIf} $Passive == 1
      StrCpy $0 0
      Goto ended
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${PRODUCT} is still running. Close it, then choose Retry." IDRETRY retry
    StrCpy $0 0
    Goto ended
    retry:
    StrCpy $R0 0
    Goto try_open
  ended:
FunctionEnd
!macroend
!insertmacro WAIT_FOR_PROGRAM ""
!insertmacro WAIT_FOR_PROGRAM "un."

; ---- Installing ----

; The installed files, in the order they are swapped in: the program first, so that a failure
; later in the swap is undone with the program too.
!macro FOR_EACH_FILE what
  !insertmacro ${what} "${PROGRAM_FILE}"
  !insertmacro ${what} "${LOADER_FILE}"
  !insertmacro ${what} "${ICON_FILE}"
  !insertmacro ${what} "${MARK_FILE}"
  !insertmacro ${what} "${UNINSTALLER_FILE}"
!macroend

; One file in: the installed one moves aside, the staged one takes its place.
!macro SWAP_IN name
  IfFileExists "$INSTDIR\${name}" 0 +4
    ClearErrors
    Rename "$INSTDIR\${name}" "$INSTDIR\${REPLACED}\${name}"
    IfErrors swap_failed
  ClearErrors
  Rename "$INSTDIR\${STAGED}\${name}" "$INSTDIR\${name}"
  IfErrors swap_failed
!macroend

; One file back as it was: a file that was swapped in (no longer staged) is removed, and the one
; it replaced moves back.
!macro SWAP_BACK name
  IfFileExists "$INSTDIR\${STAGED}\${name}" +2 0
    Delete "$INSTDIR\${name}"
  IfFileExists "$INSTDIR\${REPLACED}\${name}" 0 +2
    Rename "$INSTDIR\${REPLACED}\${name}" "$INSTDIR\${name}"
!macroend

; What the setup leaves of a failed run: the folder as it was before it, without its own folders.
; Before the swap has begun, nothing of the installed copy was touched.
Function undo_the_swap
  ${If} $Swapping == 1
    !insertmacro FOR_EACH_FILE SWAP_BACK
    StrCpy $Swapping 0
  ${EndIf}
  SetOutPath "$TEMP"
  RMDir /r "$INSTDIR\${STAGED}"
  RMDir /r "$INSTDIR\${REPLACED}"
  ; A first install that failed leaves no empty folder behind.
  RMDir "$INSTDIR"
FunctionEnd

!macro STAGE_FILE source name
  ClearErrors
  File "/oname=${name}" "${source}"
  IfErrors stage_failed
!macroend

; The runtime is installed when a "pv" value of its keys names a version (not empty, not 0.0.0.0).
Function runtime_installed
  StrCpy $0 0
  ReadRegStr $1 HKLM "SOFTWARE\WOW6432Node\${RUNTIME_CLIENT}" "pv"
  ${If} $1 != ""
  ${AndIf} $1 != "0.0.0.0"
    StrCpy $0 1
  ${EndIf}
  ReadRegStr $1 HKLM "SOFTWARE\${RUNTIME_CLIENT}" "pv"
  ${If} $1 != ""
  ${AndIf} $1 != "0.0.0.0"
    StrCpy $0 1
  ${EndIf}
  ReadRegStr $1 HKCU "Software\${RUNTIME_CLIENT}" "pv"
  ${If} $1 != ""
  ${AndIf} $1 != "0.0.0.0"
    StrCpy $0 1
  ${EndIf}
FunctionEnd

; Where the runtime is missing: its bootstrapper, downloaded over https and run silently. A
; failure is told in the details and the install goes on: the program then says itself that the
; runtime is missing and where to get it.
Function install_runtime
  Call runtime_installed
  ${If} $0 == 1
    DetailPrint "The WebView2 runtime is installed."
    Return
  ${EndIf}
  DetailPrint "Downloading the WebView2 runtime's installer..."
  InitPluginsDir
  File "/oname=$PLUGINSDIR\kl-setup-fetch.exe" "${FETCH}"
  nsExec::ExecToLog '"$PLUGINSDIR\kl-setup-fetch.exe" "${BOOTSTRAPPER_URL}" "$PLUGINSDIR\MicrosoftEdgeWebview2Setup.exe"'
  Pop $0
  ${If} $0 != 0
    DetailPrint "The WebView2 runtime was not installed (download: $0)."
    Return
  ${EndIf}
  DetailPrint "Installing the WebView2 runtime..."
  ClearErrors
  ExecWait '"$PLUGINSDIR\MicrosoftEdgeWebview2Setup.exe" /silent /install' $0
  ${If} ${Errors}
    DetailPrint "The WebView2 runtime's installer could not be started."
  ${ElseIf} $0 != 0
    DetailPrint "The WebView2 runtime's installer ended with status $0."
  ${Else}
    DetailPrint "The WebView2 runtime is installed."
  ${EndIf}
FunctionEnd

Section "${PRODUCT}" sec_program
  SectionIn RO
  SetShellVarContext current
  ; Left by a run that was cut short (a power cut): the swap of that run had not begun, or was
  ; undone; what it staged is not used.
  RMDir /r "$INSTDIR\${STAGED}"
  RMDir /r "$INSTDIR\${REPLACED}"

  DetailPrint "Installing ${PRODUCT} ${VERSION} in $INSTDIR"
  SetOutPath "$INSTDIR\${STAGED}"
  !insertmacro STAGE_FILE "${PROGRAM}" "${PROGRAM_FILE}"
  !insertmacro STAGE_FILE "${LOADER}" "${LOADER_FILE}"
  !insertmacro STAGE_FILE "${ICON}" "${ICON_FILE}"
  ClearErrors
  FileOpen $0 "$INSTDIR\${STAGED}\${MARK_FILE}" w
  FileWrite $0 "${PRODUCT} ${VERSION}, installed by its setup program$\r$\n"
  FileClose $0
  IfErrors stage_failed
  ClearErrors
  WriteUninstaller "$INSTDIR\${STAGED}\${UNINSTALLER_FILE}"
  IfErrors stage_failed

  Call wait_for_program
  ${If} $0 != 1
    StrCpy $R9 "${PRODUCT} is still running, so it was not changed."
    Goto failed
  ${EndIf}
  CreateDirectory "$INSTDIR\${REPLACED}"
  StrCpy $Swapping 1
  !insertmacro FOR_EACH_FILE SWAP_IN
  StrCpy $Swapping 0
  ; A folder in use as the working folder cannot be removed.
  SetOutPath "$INSTDIR"
  RMDir /r "$INSTDIR\${STAGED}"
  RMDir /r "$INSTDIR\${REPLACED}"

  ; The Start menu's entry and the user's list of installed programs.
  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${PROGRAM_FILE}" "" "$INSTDIR\${ICON_FILE}" 0
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${ICON_FILE}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER_FILE}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER_FILE}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

  Call install_runtime
  Return

  stage_failed:
    StrCpy $R9 "${PRODUCT} ${VERSION} could not be installed: its files could not be written."
    Goto failed
  swap_failed:
    StrCpy $R9 "${PRODUCT} ${VERSION} could not be installed: a file of the installed copy is in use."
  failed:
    Call fail_the_install
    Abort "$R9"
SectionEnd

; A failed run: the folder as it was at once (not only when the user closes the window), the
; unchanged copy started again when the program was to be started (an update's copy had ended
; for it, and offers the update again), and an unattended run ends there, with status 2.
Function fail_the_install
  Call undo_the_swap
  DetailPrint "$R9"
  SetErrorLevel 2
  ${If} $Run == 1
  ${AndIf} ${FileExists} "$INSTDIR\${PROGRAM_FILE}"
    Call start_program
  ${EndIf}
  ${If} ${Silent}
  ${OrIf} $Passive == 1
    Quit
  ${EndIf}
FunctionEnd

; An installation the user cancelled, or whose failure the user has seen, leaves the folder as it
; was (undoing twice changes nothing).
Function .onInstFailed
  Call undo_the_swap
FunctionEnd

Function .onInstSuccess
  ${If} $Run == 1
    Call start_program
  ${EndIf}
FunctionEnd

; ---- Uninstalling ----

!macro UN_DELETE name
  Delete "$INSTDIR\${name}"
!macroend

Section "un.${PRODUCT}" un_program
  SectionIn RO
  SetShellVarContext current
  Call un.wait_for_program
  ${If} $0 != 1
    SetErrorLevel 2
    Abort "${PRODUCT} is still running, so it was not removed."
  ${EndIf}
  ; The folder is removed below: it must not be the working folder.
  SetOutPath "$TEMP"
  ; Only what the setup installed: anything else the user put in the folder stays, and so does
  ; the folder then.
  !insertmacro FOR_EACH_FILE UN_DELETE
  RMDir /r "$INSTDIR\${STAGED}"
  RMDir /r "$INSTDIR\${REPLACED}"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

; The user's data (settings, the kept server list, window places, the web view's profile) stays
; unless the user ticks this or gives /REMOVEDATA. Saved passwords are the system's credentials
; and stay in either case.
Section /o "un.Your settings and data" un_data
  SetShellVarContext current
  RMDir /r "$APPDATA\${IDENTIFIER}"
  RMDir /r "$LOCALAPPDATA\${IDENTIFIER}"
SectionEnd

Function un.onInit
  SetShellVarContext current
  StrCpy $Passive 0
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/REMOVEDATA" $R1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${un_data}
  ${EndIf}
FunctionEnd
