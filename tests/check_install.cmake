# Installs the build tree BUILD_DIR into a scratch DESTDIR and checks that
# every file a user needs lands where it should: EXPECTED, paths under the
# prefix separated by |.
set(dest "${BUILD_DIR}/install-check")
file(REMOVE_RECURSE "${dest}")
set(ENV{DESTDIR} "${dest}")
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /usr
    RESULT_VARIABLE failed OUTPUT_QUIET)
if(failed)
    message(FATAL_ERROR "cmake --install failed")
endif()
string(REPLACE "|" ";" expected "${EXPECTED}")
if(NOT expected)
    message(FATAL_ERROR "no files expected: EXPECTED is empty")
endif()
foreach(path IN LISTS expected)
    if(NOT EXISTS "${dest}/usr/${path}")
        message(FATAL_ERROR "not installed: ${path}")
    endif()
endforeach()
file(REMOVE_RECURSE "${dest}")
