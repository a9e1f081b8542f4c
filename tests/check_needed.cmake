# Fails when the binary named by BINARY lists a shared library matching
# FORBIDDEN among the libraries it needs at run time.
execute_process(COMMAND ${READELF} -d ${BINARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "readelf could not read ${BINARY}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*" needed "${dynamic}")
message(STATUS "${BINARY} needs: ${needed}")
if(needed MATCHES "${FORBIDDEN}")
    message(FATAL_ERROR "${BINARY} needs a library matching ${FORBIDDEN}")
endif()
