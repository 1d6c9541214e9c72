; The system's Path with the install folder as one more entry: added at its end, and taken out
; alone, the rest of the value (and its type) left as it was.
!include "LogicLib.nsh"
!include "WinCore.nsh"
!include "WinMessages.nsh"

!define ENVKEY "SYSTEM\CurrentControlSet\Control\Session Manager\Environment"

!macro PATH_FUNCTIONS UN
; Out: $0 the value's type (1 REG_SZ, 2 REG_EXPAND_SZ, 0 none yet), $1 the value; the error flag
; where it cannot be edited here.
Function ${UN}ReadPath
    ; The type, without expanding: Path is normally REG_EXPAND_SZ and must stay so.
    System::Call 'advapi32::RegGetValueW(p ${HKEY_LOCAL_MACHINE}, w "${ENVKEY}", w "Path", \
        i 0x1000ffff, *i .r0, p 0, p 0) i .r2'
    ClearErrors
    StrCpy $1 ""
    ${If} $2 = 2 ; not there
        StrCpy $0 0
        Return
    ${EndIf}
    ${If} $2 <> 0
    ${OrIf} $0 < 1
    ${OrIf} $0 > 2
        SetErrors
        Return
    ${EndIf}
    ; A value too long for NSIS's strings comes back empty with the error flag: writing that back
    ; would lose every other entry.
    ReadRegStr $1 HKLM "${ENVKEY}" "Path"
FunctionEnd

; In: $1 the value. Out: $3 where ";folder;" starts in ";value;", the last place (case does not
; matter, as for Windows), or -1.
Function ${UN}FindEntry
    StrCpy $4 ";$1;"
    StrCpy $5 ";$INSTDIR;"
    StrLen $6 $5
    StrLen $3 $4
    IntOp $3 $3 - $6
    ${DoWhile} $3 >= 0
        StrCpy $7 $4 $6 $3
        ${If} $7 == $5 ; StrCmp ignores case
            Return
        ${EndIf}
        IntOp $3 $3 - 1
    ${Loop}
    StrCpy $3 -1
FunctionEnd

Function ${UN}WritePath
    ${If} $0 = 1
        WriteRegStr HKLM "${ENVKEY}" "Path" $1
    ${Else}
        WriteRegExpandStr HKLM "${ENVKEY}" "Path" $1
    ${EndIf}
    ; Explorer, and the programs it starts after, take the new value.
    SendMessage ${HWND_BROADCAST} ${WM_WININICHANGE} 0 "STR:Environment" /TIMEOUT=5000
FunctionEnd
!macroend
!insertmacro PATH_FUNCTIONS ""
!insertmacro PATH_FUNCTIONS "un."

Function AddToPath
    Call ReadPath
    ${If} ${Errors}
        DetailPrint "PATH left as it is: it cannot be read"
        MessageBox MB_ICONEXCLAMATION|MB_OK \
            "The folder could not be added to the PATH: add $INSTDIR to it by hand." /SD IDOK
        Return
    ${EndIf}
    Call FindEntry
    ${If} $3 >= 0
        DetailPrint "PATH holds $INSTDIR already"
        Return
    ${EndIf}
    StrLen $2 "$1;$INSTDIR"
    ${If} $2 >= ${NSIS_MAX_STRLEN}
        DetailPrint "PATH left as it is: it is too long"
        MessageBox MB_ICONEXCLAMATION|MB_OK \
            "The PATH is too long to add to here: add $INSTDIR to it by hand." /SD IDOK
        Return
    ${EndIf}
    ${If} $1 == ""
        StrCpy $1 $INSTDIR
    ${Else}
        StrCpy $1 "$1;$INSTDIR"
    ${EndIf}
    Call WritePath
    ; Only an entry this installer added is the uninstaller's to take out.
    WriteRegDWORD HKLM "Software\bellorin" "AddedToPath" 1
    DetailPrint "PATH: $INSTDIR added"
FunctionEnd

Function un.RemoveFromPath
    ReadRegDWORD $2 HKLM "Software\bellorin" "AddedToPath"
    ${If} $2 <> 1
        Return
    ${EndIf}
    Call un.ReadPath
    ${If} ${Errors}
        DetailPrint "PATH left as it is: it cannot be read"
        MessageBox MB_ICONEXCLAMATION|MB_OK \
            "Take $INSTDIR out of the PATH by hand: it could not be done here." /SD IDOK
        Return
    ${EndIf}
    Call un.FindEntry
    ${If} $3 < 0
        Return ; taken out already
    ${EndIf}
    ; ";a;folder;b;" less ";folder" is ";a;b;"; the value is that without its first and last ";".
    StrCpy $7 $4 $3
    IntOp $6 $6 - 1
    IntOp $3 $3 + $6
    StrCpy $4 $4 "" $3
    StrCpy $4 "$7$4"
    StrCpy $1 $4 -1 1
    Call un.WritePath
    DetailPrint "PATH: $INSTDIR taken out"
FunctionEnd
