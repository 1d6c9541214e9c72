; The installer of bellorin for 64-bit Windows; scripts/windows.sh defines VERSION, FOLDER (the
; gathered program), SOURCE (the repository), UNINSTALL_FILES and OUTFILE.
Unicode true
; The 64-bit stub: Program Files proper, and it runs where there is no 32-bit subsystem.
Target amd64-unicode
SetCompressor /SOLID lzma

!include "MUI2.nsh"

!define KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\bellorin"

Name "bellorin ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\bellorin"
InstallDirRegKey HKLM "Software\bellorin" "InstallDir"
RequestExecutionLevel admin
BrandingText "bellorin ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "bellorin"
VIAddVersionKey "FileDescription" "bellorin ${VERSION} setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "MIT licence"

!define MUI_ICON "${SOURCE}\src\resources\bellorin.ico"
!define MUI_UNICON "${SOURCE}\src\resources\bellorin.ico"
!define MUI_FINISHPAGE_RUN "$INSTDIR\bellorin.exe"
!insertmacro MUI_PAGE_LICENSE "${SOURCE}\LICENSE"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Function .onInit
    SetRegView 64
    SetShellVarContext all
FunctionEnd

Function un.onInit
    SetRegView 64
    SetShellVarContext all
FunctionEnd

Section "bellorin"
    SetOutPath "$INSTDIR"
    File /r "${FOLDER}\*"
    WriteUninstaller "$INSTDIR\uninstall.exe"
    CreateShortCut "$SMPROGRAMS\bellorin.lnk" "$INSTDIR\bellorin.exe" "" \
        "$INSTDIR\bellorin.exe" 0 SW_SHOWNORMAL "" "Put firmware on the vostel game kit"
    CreateShortCut "$SMPROGRAMS\vostel kit station.lnk" "$INSTDIR\bellorin.exe" "--station" \
        "$INSTDIR\bellorin.exe" 0 SW_SHOWNORMAL "" "Flash a classroom's kits at once"
    WriteRegStr HKLM "Software\bellorin" "InstallDir" "$INSTDIR"
    ; "Apps" and "Programs and Features" list it from here.
    WriteRegStr HKLM "${KEY}" "DisplayName" "bellorin"
    WriteRegStr HKLM "${KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${KEY}" "Publisher" "bellorin"
    WriteRegStr HKLM "${KEY}" "DisplayIcon" "$INSTDIR\bellorin.exe,0"
    WriteRegStr HKLM "${KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKLM "${KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKLM "${KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${KEY}" "NoRepair" 1
    SectionGetSize 0 $0
    WriteRegDWORD HKLM "${KEY}" "EstimatedSize" $0
SectionEnd

Section "Uninstall"
    Delete "$SMPROGRAMS\bellorin.lnk"
    Delete "$SMPROGRAMS\vostel kit station.lnk"
    !include "${UNINSTALL_FILES}"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    DeleteRegKey HKLM "${KEY}"
    DeleteRegKey HKLM "Software\bellorin"
SectionEnd
