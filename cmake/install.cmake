# Install layout and packages: on Windows one folder, elsewhere the Unix
# layout and the Debian package. tally_installed_files lists what a
# user must find under the prefix, separated by |, for the tests.
# The programs are the list's (tally_programs), and what a program alone
# installs its folder names by tally_installs.
get_property(tally_program_installs GLOBAL PROPERTY tally_program_installs)
set(CPACK_PACKAGE_NAME tally-send)
set(CPACK_PACKAGE_VENDOR "tally-send")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "send one tally report to a USB tally-light controller")
set(CPACK_PACKAGE_VERSION ${TALLY_VERSION})
set(CPACK_STRIP_FILES ON)

set(TALLY_PACKAGE_HOMEPAGE "https://tally-send.example.org/"
    CACHE STRING "Home page named in the packages and their metadata")

if(WIN32)
    # One folder, as the MSI installs it and the zip holds it: the device is
    # a standard HID device, and Windows' own driver serves it.
    # scripts/package makes both packages from this install, stripped.
    install(TARGETS ${tally_programs} RUNTIME DESTINATION .)
    configure_file(packaging/README-windows.txt ${CMAKE_BINARY_DIR}/README-windows.txt
        @ONLY NEWLINE_STYLE CRLF)
    install(FILES LICENSE ${CMAKE_BINARY_DIR}/README-windows.txt DESTINATION .)
    list(TRANSFORM tally_programs APPEND .exe OUTPUT_VARIABLE tally_installed_files)
    list(APPEND tally_installed_files LICENSE README-windows.txt ${tally_program_installs})
    string(REPLACE ";" "|" tally_installed_files "${tally_installed_files}")
    return()
endif()

# A static build is its own package, as Debian's static builds are
# (busybox-static): it stands in for tally-send, whose files it ships.
set(tally_package tally-send)
if(TALLY_STATIC)
    set(tally_package tally-send-static)
    set(CPACK_PACKAGE_NAME ${tally_package})
endif()
set(CMAKE_INSTALL_DOCDIR share/doc/${tally_package} CACHE PATH "Documentation (DATAROOTDIR/doc/PACKAGE)")
include(GNUInstallDirs)
set(TALLY_UDEV_RULES_DIR "lib/udev/rules.d" CACHE PATH
    "Where the udev access rule goes (under the install prefix unless absolute)")
option(TALLY_DEBIAN_DOCS "Install the Debian copyright and changelog files" OFF)
set(TALLY_PACKAGE_MAINTAINER "tally-send maintainers <maintainers@tally-send.example.org>"
    CACHE STRING "Maintainer named in the Debian package")

install(TARGETS ${tally_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES packaging/70-tally-send.rules DESTINATION ${TALLY_UDEV_RULES_DIR})
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The release notes: the changelog, the metainfo's releases and the manual
# pages' dates come from VERSION's entry and the older ones.
set(TALLY_NEWS ${PROJECT_SOURCE_DIR}/NEWS.md CACHE FILEPATH
    "The release notes, with an entry for TALLY_VERSION")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TALLY_NEWS})
include(news)
tally_news(${TALLY_NEWS} ${TALLY_VERSION} "${TALLY_PACKAGE_MAINTAINER}")
# AppStream's word for the device: a repository that publishes AppStream
# catalog data made from it lets software centres offer the package when
# the device is plugged in. The id is the builder's, reverse DNS of a
# domain they hold, and names the file, as AppStream asks.
set(TALLY_APPSTREAM_ID "org.example.tally_send"
    CACHE STRING "AppStream component id of the packages' metainfo")
set(tally_metainfo_binaries "")
foreach(name IN LISTS tally_programs)
    string(APPEND tally_metainfo_binaries "    <binary>${name}</binary>\n")
endforeach()
string(STRIP "${tally_metainfo_binaries}" tally_metainfo_binaries)
string(PREPEND tally_metainfo_binaries "    ")
configure_file(packaging/metainfo.xml.in ${CMAKE_BINARY_DIR}/${TALLY_APPSTREAM_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/${TALLY_APPSTREAM_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
set(tally_installed_files "${CMAKE_INSTALL_DATADIR}/metainfo/${TALLY_APPSTREAM_ID}.metainfo.xml")
foreach(name IN LISTS tally_programs)
    string(APPEND tally_installed_files "|${CMAKE_INSTALL_BINDIR}/${name}|${CMAKE_INSTALL_MANDIR}/man1/${name}.1.gz")
endforeach()
string(APPEND tally_installed_files "|${TALLY_UDEV_RULES_DIR}/70-tally-send.rules|${CMAKE_INSTALL_DOCDIR}/README.md")
if(NOT TALLY_DEBIAN_DOCS)
    install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
    string(APPEND tally_installed_files "|${CMAKE_INSTALL_DOCDIR}/LICENSE")
endif()

# Manual pages and Debian changelogs are installed compressed, as man and
# Debian policy expect; -n keeps the archives reproducible.
find_program(TALLY_GZIP gzip)
function(tally_gzip source output)
    add_custom_command(OUTPUT ${output}
        COMMAND ${TALLY_GZIP} -9nc ${source} > ${output}
        DEPENDS ${source} VERBATIM)
endfunction()
# Their .TH lines name the version, from TALLY_VERSION, and its date.
set(tally_pages "")
foreach(name IN LISTS tally_programs)
    configure_file(doc/${name}.1 ${CMAKE_BINARY_DIR}/${name}.1 @ONLY)
    if(TALLY_GZIP)
        tally_gzip(${CMAKE_BINARY_DIR}/${name}.1 ${CMAKE_BINARY_DIR}/${name}.1.gz)
        list(APPEND tally_pages ${CMAKE_BINARY_DIR}/${name}.1.gz)
    else()
        list(APPEND tally_pages ${CMAKE_BINARY_DIR}/${name}.1)
    endif()
endforeach()
if(TALLY_GZIP)
    add_custom_target(tally_man ALL DEPENDS ${tally_pages})
endif()
install(FILES ${tally_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

foreach(path IN LISTS tally_program_installs)
    string(APPEND tally_installed_files "|${path}")
endforeach()

if(TALLY_DEBIAN_DOCS)
    if(NOT TALLY_GZIP)
        message(FATAL_ERROR "TALLY_DEBIAN_DOCS needs gzip")
    endif()
    # A native package: its changelog is changelog.gz, and copyright holds
    # the license.
    # Written only when it changes, as configure_file would.
    set(changelog_old "")
    if(EXISTS ${CMAKE_BINARY_DIR}/changelog)
        file(READ ${CMAKE_BINARY_DIR}/changelog changelog_old)
    endif()
    if(NOT changelog_old STREQUAL tally_news_changelog)
        file(WRITE ${CMAKE_BINARY_DIR}/changelog "${tally_news_changelog}")
    endif()
    tally_gzip(${CMAKE_BINARY_DIR}/changelog ${CMAKE_BINARY_DIR}/changelog.gz)
    add_custom_target(tally_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/changelog.gz)
    install(FILES packaging/copyright ${CMAKE_BINARY_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_CONTACT "${TALLY_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION
    "tally-send writes one HID output report to a USB tally-light controller
(vendor 0x16D0, product 0x080E): eight tally values, one talent value and
two GPI values, one byte each. It is meant to be run on every tally change,
from switcher hooks and scripts, and tells failure by its exit status.
tally-check tells whether tally-send can reach its device from this login,
and if not, why and what to do. tally-serve holds the device for a whole
show: it sends a report for each line of values from standard input or,
when asked, from UDP and TCP, in the order they come, and sends the last
state again when the device returns. Its systemd socket and service come
with it, not enabled.
.
A udev rule gives the user at the local seat and members of the plugdev
group access to the device.")
if(TALLY_STATIC)
    string(APPEND CPACK_PACKAGE_DESCRIPTION "
.
This is the static build, for every 32-bit ARM system: it runs on the
ARMv6 Raspberry Pis (Pi 1, Zero and Zero W) as on every later one.")
endif()
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${TALLY_PACKAGE_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(TALLY_STATIC)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
    set(CPACK_DEBIAN_PACKAGE_CONFLICTS tally-send)
    set(CPACK_DEBIAN_PACKAGE_REPLACES tally-send)
    set(CPACK_DEBIAN_PACKAGE_PROVIDES tally-send)
else()
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
if(TALLY_DEB_ARCH)
    # Set by the cross toolchain; otherwise CPack asks dpkg for the host's.
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${TALLY_DEB_ARCH})
endif()
# The maintainer scripts name the systemd units the package ships, one
# line of names, so that each is stopped on remove, restarted after an
# upgrade where it runs, and purged; the postrm runs when the units' files
# are gone already.
get_property(tally_systemd_units GLOBAL PROPERTY tally_systemd_units)
list(JOIN tally_systemd_units " " tally_systemd_units)
set(tally_control "")
foreach(script postinst prerm postrm)
    configure_file(packaging/${script} ${CMAKE_BINARY_DIR}/control/${script} @ONLY)
    list(APPEND tally_control ${CMAKE_BINARY_DIR}/control/${script})
endforeach()
# The package's Debian architecture: the cross toolchain's, or this machine's.
set(tally_deb_arch "${TALLY_DEB_ARCH}")
if(NOT tally_deb_arch AND NOT CMAKE_CROSSCOMPILING)
    find_program(TALLY_DPKG dpkg)
    if(TALLY_DPKG)
        execute_process(COMMAND ${TALLY_DPKG} --print-architecture
            OUTPUT_VARIABLE tally_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE)
    endif()
endif()
if(tally_deb_arch STREQUAL "armhf" AND NOT TALLY_STATIC)
    # Debian's armhf is ARMv7 code, which an ARMv6 board that dpkg also
    # calls armhf cannot run: the preinst stops that install and names
    # tally-send-static. CPack takes maintainer scripts by their file names.
    configure_file(packaging/armhf-preinst ${CMAKE_BINARY_DIR}/control/preinst COPYONLY)
    list(APPEND tally_control ${CMAKE_BINARY_DIR}/control/preinst)
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${tally_control})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
