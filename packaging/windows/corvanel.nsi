; The installer of Corvanel for Windows x64, made by makensis with VERSION,
; FILE_LISTS (the folder of files.nsh and unfiles.nsh, which install and
; remove the program folder's files: cmake/nsis_file_lists.cmake), ICON and OUTFILE defined
; (cmake/packaging_windows.cmake).
;
; It installs for the current user and needs no administrator rights: the
; program folder goes to the user's own programs folder, the shortcut to the
; user's Start menu and the uninstall entry to HKCU. Unattended use:
;   setup.exe /S [/D=FOLDER]      uninstall.exe /S
; A running Corvanel window program (its mutex) is asked to close before any
; file is replaced or removed; unattended, the installer and the uninstaller
; end with status 2 instead and change nothing.
; Uninstalling removes the files the installer put there, and their folders
; only when empty; it leaves the data folder (%LOCALAPPDATA%\VexorKline) and
; the stored key in place: they are the user's, not the program's.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include "MUI2.nsh"
!include "LogicLib.nsh"

!define APP_NAME "Corvanel"
!define PUBLISHER "VexorAI"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP_NAME}"
; The window program's names (src/platform/window_instance.h).
!define WINDOW_MUTEX "Local\Corvanel.Window"
!define CLOSE_EVENT "Local\Corvanel.Window.Close"
!define SYNCHRONIZE 0x00100000
!define EVENT_MODIFY_STATE 0x0002
; How long a running program has to close, in quarter seconds.
!define CLOSE_WAIT_STEPS 80

Name "${APP_NAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${APP_NAME}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=2052 "ProductName" "${APP_NAME}"
VIAddVersionKey /LANG=2052 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=2052 "FileDescription" "${APP_NAME} 安装程序"
VIAddVersionKey /LANG=2052 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "LegalCopyright" "${PUBLISHER}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\corvanel.exe"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"

; ${PREFIX}CloseRunningProgram: returns once no Corvanel window program runs.
; One that runs is asked, with the user's leave, to close; without it, or
; unattended, or when it does not close in time, the installer ends with
; status 2 and nothing changed.
!macro CLOSE_RUNNING_PROGRAM PREFIX ACTION
Function ${PREFIX}ProgramRunning
  System::Call 'kernel32::OpenMutexW(i ${SYNCHRONIZE}, i 0, w "${WINDOW_MUTEX}") p .r0'
  ${If} $0 <> 0
    System::Call 'kernel32::CloseHandle(p r0)'
    StrCpy $0 1
  ${Else}
    StrCpy $0 0
  ${EndIf}
FunctionEnd

Function ${PREFIX}CloseRunningProgram
  Push $0
  Push $1
  Call ${PREFIX}ProgramRunning
  ${If} $0 == 1
    ${If} ${Silent}
      SetErrorLevel 2
      Quit
    ${EndIf}
    MessageBox MB_OKCANCEL|MB_ICONEXCLAMATION "${APP_NAME} 正在运行。$\n$\n点击“确定”关闭 ${APP_NAME} 并继续${ACTION}，点击“取消”退出。" IDOK close
    SetErrorLevel 2
    Quit
  close:
    System::Call 'kernel32::OpenEventW(i ${EVENT_MODIFY_STATE}, i 0, w "${CLOSE_EVENT}") p .r0'
    ${If} $0 <> 0
      System::Call 'kernel32::SetEvent(p r0)'
      System::Call 'kernel32::CloseHandle(p r0)'
    ${EndIf}
    StrCpy $1 0
    ${Do}
      Sleep 250
      IntOp $1 $1 + 1
      Call ${PREFIX}ProgramRunning
      ${If} $0 == 0
      ${OrIf} $1 >= ${CLOSE_WAIT_STEPS}
        ${ExitDo}
      ${EndIf}
    ${Loop}
    ${If} $0 == 1
      MessageBox MB_OK|MB_ICONSTOP "${APP_NAME} 没有关闭。请关闭它后再${ACTION}。"
      SetErrorLevel 2
      Quit
    ${EndIf}
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro CLOSE_RUNNING_PROGRAM "" "安装"
!insertmacro CLOSE_RUNNING_PROGRAM "un." "卸载"

Function .onInit
  Call CloseRunningProgram
FunctionEnd

Function un.onInit
  Call un.CloseRunningProgram
FunctionEnd

Section
  ; Once more right before the files: the program may have been started
  ; while the pages were shown.
  Call CloseRunningProgram
  !include "${FILE_LISTS}/files.nsh"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${APP_NAME}.lnk" "$INSTDIR\corvanel.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\corvanel.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" ${PROGRAM_SIZE_KB}
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  Call un.CloseRunningProgram
  Delete "$SMPROGRAMS\${APP_NAME}.lnk"
  !include "${FILE_LISTS}/unfiles.nsh"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
