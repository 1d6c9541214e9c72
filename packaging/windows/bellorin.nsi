; The installer of bellorin for 64-bit Windows; scripts/windows.sh defines VERSION, FOLDER (the
; gathered program), SOURCE (the repository), UNINSTALL_FILES and OUTFILE.
; Silent (/S) it takes the options' defaults; /STARTMENU=0|1, /DESKTOP=0|1 and /PATH=0|1 choose
; them, silent or not.
Unicode true
; The 64-bit stub: Program Files proper, and it runs where there is no 32-bit subsystem.
Target amd64-unicode
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "Sections.nsh"
!include "WinMessages.nsh"
!addincludedir "${__FILEDIR__}"
!include "path.nsh"

!define KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\bellorin"
!define PUBLISHER "vostel game kit team"
!define COPYRIGHT "Copyright (c) 2026 The bellorin developers"

Name "bellorin ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\bellorin"
InstallDirRegKey HKLM "Software\bellorin" "InstallDir"
RequestExecutionLevel admin
BrandingText "bellorin ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "bellorin"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "bellorin ${VERSION} setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "${COPYRIGHT}"

!define MUI_ICON "${SOURCE}\src\resources\bellorin.ico"
!define MUI_UNICON "${SOURCE}\src\resources\bellorin.ico"
; No "Run bellorin" box: the installer runs as administrator, and so would the program it starts.
!define MUI_FINISHPAGE_TEXT_LARGE
!define MUI_FINISHPAGE_TEXT "bellorin is installed.$\r$\n$\r$\n\
Two settings of the kit's USB serial adapter matter. Both are in Device Manager: \
Ports (COM && LPT) > the adapter > Properties > Port Settings > Advanced.$\r$\n$\r$\n\
COM Port Number: COM1 to COM4, so that the window's list of ports reaches the kit.$\r$\n$\r$\n\
Latency Timer (FTDI adapters): 1 msec. At the default of 16 a Mega32 takes minutes longer."
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_LICENSE "${SOURCE}\LICENSE"
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Section "bellorin (required)" SecProgram
    SectionIn RO
    SetOutPath "$INSTDIR"
    File /r "${FOLDER}\*"
    WriteUninstaller "$INSTDIR\uninstall.exe"
    WriteRegStr HKLM "Software\bellorin" "InstallDir" "$INSTDIR"
    ; "Apps" and "Programs and Features" list it from here.
    WriteRegStr HKLM "${KEY}" "DisplayName" "bellorin"
    WriteRegStr HKLM "${KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr HKLM "${KEY}" "DisplayIcon" "$INSTDIR\bellorin.exe,0"
    WriteRegStr HKLM "${KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKLM "${KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKLM "${KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${KEY}" "NoRepair" 1
    SectionGetSize ${SecProgram} $0
    WriteRegDWORD HKLM "${KEY}" "EstimatedSize" $0
SectionEnd

Section "Start menu entries" SecMenu
    CreateShortCut "$SMPROGRAMS\bellorin.lnk" "$INSTDIR\bellorin.exe" "" \
        "$INSTDIR\bellorin.exe" 0 SW_SHOWNORMAL "" "Put firmware on the vostel game kit"
    CreateShortCut "$SMPROGRAMS\vostel kit station.lnk" "$INSTDIR\bellorin.exe" "--station" \
        "$INSTDIR\bellorin.exe" 0 SW_SHOWNORMAL "" "Flash a classroom's kits at once"
SectionEnd

Section /o "Desktop shortcut" SecDesktop
    CreateShortCut "$DESKTOP\bellorin.lnk" "$INSTDIR\bellorin.exe" "" \
        "$INSTDIR\bellorin.exe" 0 SW_SHOWNORMAL "" "Put firmware on the vostel game kit"
SectionEnd

Section /o "Add to the PATH" SecPath
    Call AddToPath
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
    !insertmacro MUI_DESCRIPTION_TEXT ${SecProgram} "The window, bellorin-cli and the DLLs they need."
    !insertmacro MUI_DESCRIPTION_TEXT ${SecMenu} \
        "bellorin and vostel kit station (a classroom's kits at once) in the Start menu."
    !insertmacro MUI_DESCRIPTION_TEXT ${SecDesktop} "bellorin on the desktop of every user."
    !insertmacro MUI_DESCRIPTION_TEXT ${SecPath} \
        "The folder joins the system's PATH, so that bellorin-cli runs from any command prompt."
!insertmacro MUI_FUNCTION_DESCRIPTION_END

; /NAME=1 ticks a section, /NAME=0 unticks it; absent, the section keeps its default.
!macro OPTION NAME SECTION
    ClearErrors
    ${GetOptions} $R0 "/${NAME}=" $R1
    ${IfNot} ${Errors}
        ${If} $R1 == 1
            !insertmacro SelectSection ${SECTION}
        ${Else}
            !insertmacro UnselectSection ${SECTION}
        ${EndIf}
    ${EndIf}
!macroend

Function .onInit
    SetRegView 64
    SetShellVarContext all
    ${GetParameters} $R0
    !insertmacro OPTION STARTMENU ${SecMenu}
    !insertmacro OPTION DESKTOP ${SecDesktop}
    !insertmacro OPTION PATH ${SecPath}
FunctionEnd

Function un.onInit
    SetRegView 64
    SetShellVarContext all
FunctionEnd

Section "Uninstall"
    Delete "$SMPROGRAMS\bellorin.lnk"
    Delete "$SMPROGRAMS\vostel kit station.lnk"
    Delete "$DESKTOP\bellorin.lnk"
    Call un.RemoveFromPath
    !include "${UNINSTALL_FILES}"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    DeleteRegKey HKLM "${KEY}"
    DeleteRegKey HKLM "Software\bellorin"
SectionEnd
