# Fails when the program BINARY holds any symbol that the C++ run-time
# library LIBSTDCXX (libstdc++.a) defines. A static link cannot be caught by
# the libraries a program needs at run time: the library would simply be
# carried inside it. Takes NM; work files go to WORK.
file(MAKE_DIRECTORY ${WORK})
foreach(pair "binary;${BINARY}" "runtime;${LIBSTDCXX}")
    list(GET pair 0 name)
    list(GET pair 1 file)
    execute_process(COMMAND ${NM} --defined-only --format=just-symbols ${file}
        OUTPUT_VARIABLE symbols ERROR_QUIET RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "${NM} could not read ${file}")
    endif()
    # C++ names and the ABI's entry points, not the C ones both may carry.
    string(REGEX MATCHALL "(^|\n)(_Z|__cxa_|__gxx_|__dynamic_cast)[^\n]*" symbols "${symbols}")
    list(TRANSFORM symbols STRIP)
    list(REMOVE_DUPLICATES symbols)
    list(SORT symbols)
    list(JOIN symbols "\n" text)
    file(WRITE ${WORK}/${name}.txt "${text}\n")
    list(LENGTH symbols count)
    message(STATUS "${file}: ${count} C++ symbols")
endforeach()
execute_process(COMMAND comm -12 ${WORK}/binary.txt ${WORK}/runtime.txt
    OUTPUT_VARIABLE shared RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "comm failed")
endif()
if(NOT shared STREQUAL "")
    message(FATAL_ERROR "${BINARY} carries the C++ run time:\n${shared}")
endif()
