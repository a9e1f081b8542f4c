# The release notes as the packages take them: a version bumped with its
# new entry gives a changelog with both entries, newest first, and both
# releases in the metainfo; an entry newer than the build's version is left
# out; a version with no entry, or a heading out of form, stops the build.
#   cmake -DSOURCE_DIR=DIR -DWORK=DIR -P check_news.cmake
include(${SOURCE_DIR}/cmake/news.cmake)
set(maintainer "A <a@example.org>")
set(old "## 1.0.0 (2026-12-20)\n\n- First.\n")
set(bumped "# News\n\nIntro; prose.\n\n## 1.1.0 (2027-03-01)\n\n- Second; with a semicolon\n  and a second line.\n- Third.\n\n${old}")
function(fail what)
    message(SEND_ERROR "not ok - ${what}")
endfunction()
file(MAKE_DIRECTORY ${WORK})

# The bumped version: both entries, newest first, each as Debian writes it.
file(WRITE ${WORK}/bumped.md "${bumped}")
tally_news(${WORK}/bumped.md 1.1.0 "${maintainer}")
set(want "tally-send (1.1.0) unstable; urgency=medium

  * Second; with a semicolon
    and a second line.
  * Third.

 -- A <a@example.org>  Mon, 01 Mar 2027 12:00:00 +0000

tally-send (1.0.0) unstable; urgency=medium

  * First.

 -- A <a@example.org>  Sun, 20 Dec 2026 12:00:00 +0000
")
if(NOT tally_news_changelog STREQUAL want)
    fail("a bumped version's changelog holds both entries:\n${tally_news_changelog}")
endif()
set(want "    <release version=\"1.1.0\" date=\"2027-03-01\"/>\n    <release version=\"1.0.0\" date=\"2026-12-20\"/>")
if(NOT tally_news_releases STREQUAL want)
    fail("a bumped version's metainfo lists both releases:\n${tally_news_releases}")
endif()
if(NOT tally_news_date STREQUAL "2027-03-01")
    fail("the manual pages' date is the bumped version's: ${tally_news_date}")
endif()

# The older version, built from the same notes: the newer entry is not its.
tally_news(${WORK}/bumped.md 1.0.0 "${maintainer}")
if(tally_news_changelog MATCHES "1\\.1\\.0" OR tally_news_releases MATCHES "1\\.1\\.0"
        OR NOT tally_news_date STREQUAL "2026-12-20")
    fail("an entry newer than the build's version is left out")
endif()

# Notes that stop the build: (name|notes|version|words of the error).
set(bad_heading "## 1.2 (2027-03-01)\n\n- Short version.\n\n${old}")
set(bad_date "## 1.1.0 (1 March 2027)\n\n- Spelt-out date.\n\n${old}")
foreach(case
        "no entry for the version|old|2.0.0|has no entry for version 2.0.0"
        "a version of two numbers|bad_heading|1.0.0|is not '## MAJOR.MINOR.PATCH"
        "a date spelt out|bad_date|1.0.0|is not '## MAJOR.MINOR.PATCH")
    string(REPLACE "|" ";" case "${case}")
    list(GET case 0 name)
    list(GET case 1 notes)
    list(GET case 2 version)
    list(GET case 3 words)
    file(WRITE ${WORK}/case.md "${${notes}}")
    file(WRITE ${WORK}/case.cmake "include(${SOURCE_DIR}/cmake/news.cmake)\ntally_news(${WORK}/case.md ${version} x)\n")
    execute_process(COMMAND ${CMAKE_COMMAND} -P ${WORK}/case.cmake RESULT_VARIABLE status ERROR_VARIABLE error)
    string(REGEX REPLACE "[ \n]+" " " error "${error}")
    string(FIND "${error}" "${words}" at)
    if(status EQUAL 0 OR at EQUAL -1)
        fail("${name} stops the build with '${words}': status ${status}, ${error}")
    endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
