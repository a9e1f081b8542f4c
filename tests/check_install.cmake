# Installs the build tree BUILD_DIR into a scratch DESTDIR and checks that
# every file a user needs lands where GNUInstallDirs puts it.
set(dest "${BUILD_DIR}/install-check")
file(REMOVE_RECURSE "${dest}")
set(ENV{DESTDIR} "${dest}")
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /usr
    RESULT_VARIABLE failed OUTPUT_QUIET)
if(failed)
    message(FATAL_ERROR "cmake --install failed")
endif()
foreach(path
        usr/bin/tally-send
        usr/share/man/man1/tally-send.1.gz
        usr/lib/udev/rules.d/70-tally-send.rules
        usr/share/doc/tally-send/LICENSE
        usr/share/doc/tally-send/README.md)
    if(NOT EXISTS "${dest}/${path}")
        message(FATAL_ERROR "not installed: ${path}")
    endif()
endforeach()
file(REMOVE_RECURSE "${dest}")
