# The release notes, NEWS.md, are the one place a version's date and notes
# are written; the Debian changelog, the metainfo's releases and the manual
# pages' dates are made from them.
#   tally_news(NEWS VERSION MAINTAINER)
# reads NEWS's entries, "## MAJOR.MINOR.PATCH (YYYY-MM-DD)" headings, newest
# first, each followed by "- " items (continued on lines indented by two),
# and sets, for VERSION's entry and every older one:
#   tally_news_date       VERSION's date, YYYY-MM-DD
#   tally_news_changelog  the Debian changelog, one entry per version
#   tally_news_releases   the metainfo's <release/> lines
# Entries newer than VERSION are left out. NEWS without an entry for
# VERSION stops the configure step: a build at another version (the tests'
# later one) gives a NEWS file of its own, with TALLY_NEWS.

# Debian's changelog dates are RFC 5322, whose weekday the entry does not
# give: Sakamoto's rule for the Gregorian calendar.
function(_tally_news_weekday year month day out)
    set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
    math(EXPR index "${month} - 1")
    list(GET offsets ${index} offset)
    set(y ${year})
    if(month LESS 3)
        math(EXPR y "${y} - 1")
    endif()
    math(EXPR weekday "(${y} + ${y} / 4 - ${y} / 100 + ${y} / 400 + ${offset} + ${day}) % 7")
    set(names Sun Mon Tue Wed Thu Fri Sat)
    list(GET names ${weekday} name)
    set(${out} ${name} PARENT_SCOPE)
endfunction()

function(tally_news news version maintainer)
    file(READ "${news}" text)
    # Lines as a list: a ; in the notes would split one, so it is held
    # aside as a character no text holds, and given back as each line goes out.
    string(ASCII 26 semicolon)
    string(REPLACE ";" "${semicolon}" text "${text}")
    string(REPLACE "\n" ";" lines "${text}")
    set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
    set(changelog "")
    set(releases "")
    set(entry "")
    set(date "")
    set(taken FALSE)
    # A last heading of its own ends the last entry.
    list(APPEND lines "## end")
    foreach(line IN LISTS lines)
        string(REPLACE "${semicolon}" ";" line "${line}")
        if(line MATCHES "^## ")
            if(taken AND entry_version)
                string(APPEND changelog "${entry_head}\n\n${entry}\n -- ${maintainer}  ${entry_date}\n\n")
                string(APPEND releases "    <release version=\"${entry_version}\" date=\"${entry_iso}\"/>\n")
            endif()
            set(entry_version "")
            if(line STREQUAL "## end")
                break()
            endif()
            if(NOT line MATCHES "^## ([0-9]+\\.[0-9]+\\.[0-9]+) \\(([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])\\)$")
                message(FATAL_ERROR "${news}: '${line}' is not '## MAJOR.MINOR.PATCH (YYYY-MM-DD)'")
            endif()
            set(entry_version ${CMAKE_MATCH_1})
            set(year ${CMAKE_MATCH_2})
            set(month ${CMAKE_MATCH_3})
            set(day ${CMAKE_MATCH_4})
            set(entry_iso "${year}-${month}-${day}")
            if(entry_version STREQUAL version)
                set(taken TRUE)
                set(date ${entry_iso})
            endif()
            # The month and the day without their leading zeros.
            math(EXPR month_number "${month}")
            math(EXPR day_number "${day}")
            _tally_news_weekday(${year} ${month_number} ${day_number} weekday)
            math(EXPR index "${month_number} - 1")
            list(GET months ${index} month_name)
            set(entry_date "${weekday}, ${day} ${month_name} ${year} 12:00:00 +0000")
            set(entry_head "tally-send (${entry_version}) unstable; urgency=medium")
            set(entry "")
        elseif(entry_version AND line MATCHES "^- (.*)$")
            string(APPEND entry "  * ${CMAKE_MATCH_1}\n")
        elseif(entry_version AND line MATCHES "^  (.*)$")
            string(APPEND entry "    ${CMAKE_MATCH_1}\n")
        endif()
    endforeach()
    if(NOT taken)
        message(FATAL_ERROR "${news} has no entry for version ${version}: write one, '## ${version} (YYYY-MM-DD)', "
            "or give a NEWS file that has one with -DTALLY_NEWS=FILE")
    endif()
    set(tally_news_date ${date} PARENT_SCOPE)
    string(REGEX REPLACE "\n\n$" "\n" changelog "${changelog}")
    set(tally_news_changelog "${changelog}" PARENT_SCOPE)
    string(REGEX REPLACE "\n$" "" releases "${releases}")
    set(tally_news_releases "${releases}" PARENT_SCOPE)
endfunction()
