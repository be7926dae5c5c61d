; The Windows installer. scripts/package-windows builds it with
;
;   makensis -INPUTCHARSET UTF8 -DVERSION=1.2.3 -DVERSION4=1.2.3.0 -DSTAGE=DIR -DICON=ICO -DOUTFILE=FILE ovantra.nsi
;
; ICO the programs' icon (the Windows build draws it), DIR holding ovantra.exe, ovantra-headless.exe, README.txt and licences/. (The script is UTF-8
; without a byte order mark, hence -INPUTCHARSET.)
;
; The program is installed for the person running the installer only, into
; %LOCALAPPDATA%\Programs\Ovantra: no administrator rights, and the program, finding itself
; there, keeps its data in %LOCALAPPDATA%\Ovantra. That folder is what makes it an installed
; program, so there is no page to choose another one (/D= still does, for a portable copy).
;
; The uninstaller removes what the installer put in and keeps the settings (%APPDATA%\Ovantra)
; and this machine's data (%LOCALAPPDATA%\Ovantra: the window's and the site session's browser
; profiles, the sign-in cookies among them), so that a reinstall finds them; ticking
; "同时删除设置" removes both too. A silent uninstall (/S) keeps them; /S /PURGE removes them.

Unicode true
; A 64-bit installer, as the programs are: it writes the registry's and the system's 64-bit views.
Target amd64-unicode
ManifestDPIAware true
SetCompressor /SOLID lzma
; The two programs share most of their code; a dictionary larger than one of them (some 21 MB)
; finds the second in the first, which halves the installer.
SetCompressorDictSize 32

!ifndef VERSION | VERSION4 | STAGE | ICON | OUTFILE
  !error "define VERSION, VERSION4, STAGE, ICON and OUTFILE (see the top of this file)"
!endif

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh
!include Sections.nsh

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Ovantra"

Name "Ovantra"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Ovantra"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel user
BrandingText "Ovantra ${VERSION}"

!define MUI_ABORTWARNING
!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\ovantra.exe"
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "SimpChinese"

VIProductVersion "${VERSION4}"
VIAddVersionKey "ProductName" "Ovantra"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "Ovantra ${VERSION} 安装程序"
VIAddVersionKey "CompanyName" "Ovantra"
VIAddVersionKey "LegalCopyright" "Ovantra"

; A running program's file cannot be replaced or deleted: until both programs of $INSTDIR are
; closed the person is asked to close them, or to give up. A program file that is running cannot
; be opened for writing, which is how it is told apart (opening it appends nothing). Silent runs
; do not ask.
!macro DEFINE_CLOSE_RUNNING UN
Function ${UN}closeRunning
  IfSilent done
  check:
  StrCpy $0 "$INSTDIR\ovantra.exe"
  Call ${UN}isRunning
  StrCmp $1 1 ask
  StrCpy $0 "$INSTDIR\ovantra-headless.exe"
  Call ${UN}isRunning
  StrCmp $1 1 ask done
  ask:
  MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "Ovantra 正在运行（$0）。$\r$\n请先关闭它，然后重试。" /SD IDCANCEL IDRETRY check
  Abort
  done:
FunctionEnd

; $1 = 1 when the file $0 exists and cannot be opened for writing.
Function ${UN}isRunning
  StrCpy $1 0
  ${If} ${FileExists} "$0"
    ClearErrors
    FileOpen $2 "$0" a
    ${If} ${Errors}
      StrCpy $1 1
    ${Else}
      FileClose $2
    ${EndIf}
  ${EndIf}
FunctionEnd
!macroend
!insertmacro DEFINE_CLOSE_RUNNING ""
!insertmacro DEFINE_CLOSE_RUNNING "un."

Section "Ovantra" sec_program
  SectionIn RO
  Call closeRunning
  SetOutPath "$INSTDIR"
  File "${STAGE}/ovantra.exe"
  File "${STAGE}/ovantra-headless.exe"
  File "${STAGE}/README.txt"
  ; An older version's notices may name libraries this one no longer has.
  RMDir /r "$INSTDIR\licences"
  SetOutPath "$INSTDIR\licences"
  File /r "${STAGE}/licences/*"
  ; The shortcut starts the program in its own folder.
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  SetShellVarContext current
  CreateShortcut "$SMPROGRAMS\Ovantra.lnk" "$INSTDIR\ovantra.exe"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Ovantra"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Ovantra"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\ovantra.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" "$\"$INSTDIR\uninstall.exe$\""
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" "$\"$INSTDIR\uninstall.exe$\" /S"
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

Section "un.Ovantra 程序" un_program
  SectionIn RO
  Call un.closeRunning
  Delete "$INSTDIR\ovantra.exe"
  Delete "$INSTDIR\ovantra-headless.exe"
  Delete "$INSTDIR\README.txt"
  RMDir /r "$INSTDIR\licences"
  Delete "$INSTDIR\uninstall.exe"
  ; Only when empty: a folder chosen with /D= may hold files of the person's own.
  RMDir "$INSTDIR"

  SetShellVarContext current
  Delete "$SMPROGRAMS\Ovantra.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

Section /o "un.同时删除设置" un_settings
  SetShellVarContext current
  RMDir /r "$APPDATA\Ovantra"
  RMDir /r "$LOCALAPPDATA\Ovantra"
SectionEnd

!insertmacro MUI_UNFUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${un_program} "删除 Ovantra 的程序文件、开始菜单快捷方式和卸载信息。"
  !insertmacro MUI_DESCRIPTION_TEXT ${un_settings} "同时删除设置（%APPDATA%\Ovantra）和本机数据（%LOCALAPPDATA%\Ovantra：窗口和网站会话的浏览器资料，包括登录信息）。不勾选则保留，重新安装后还能用。"
!insertmacro MUI_UNFUNCTION_DESCRIPTION_END

; /PURGE: what ticking "同时删除设置" does, for a silent uninstall.
Function un.onInit
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/PURGE" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${un_settings}
  ${EndIf}
FunctionEnd
