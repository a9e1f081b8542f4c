# Fails when the Windows program BINARY imports any DLL that does not ship
# with Windows itself: a MinGW run time, or hidapi's own DLL, would have to
# travel beside it. ALSO names further DLLs of Windows' own that this one
# program may import (tally-serve's ws2_32.dll).
cmake_policy(SET CMP0057 NEW)
set(windows_dlls kernel32.dll msvcrt.dll advapi32.dll user32.dll setupapi.dll hid.dll cfgmgr32.dll ${ALSO})
execute_process(COMMAND ${OBJDUMP} -p ${BINARY} OUTPUT_VARIABLE headers RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "objdump could not read ${BINARY}")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${headers}")
if(NOT imports)
    message(FATAL_ERROR "${BINARY} shows no DLL imports at all; objdump's output changed?")
endif()
message(STATUS "${BINARY} imports: ${imports}")
foreach(entry IN LISTS imports)
    string(REPLACE "DLL Name: " "" dll "${entry}")
    string(STRIP "${dll}" dll)
    string(TOLOWER "${dll}" dll)
    if(NOT dll IN_LIST windows_dlls)
        message(FATAL_ERROR "${BINARY} imports ${dll}, which Windows does not ship")
    endif()
endforeach()
