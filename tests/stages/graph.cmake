# The stage graph as CTest holds it, a line per test in CTest's order, for
# scripts/test to read in bash:
#   cmake -DGRAPH=FILE -P tests/stages/graph.cmake
# FILE is `ctest --show-only=json-v1` of build/stages. Each line is
#   KIND|ID|NAME|GROUPS|NEEDS|SHARE_CORES|SHARE_GIB
# KIND is need for a test that TALLY_NEED=1 marks (tally_add sets it on
# needs alone), stage for the rest; NEEDS are its FIXTURES_REQUIRED; NAME,
# the scripts/deps GROUPS and the SHARE set aside for a stage that runs
# stages of its own ride in its LABELS as name:NAME, deps:GROUP and
# share:CORES:GIB (tests/stages/CMakeLists.txt). "|" parts the fields: no
# name holds one, and an empty field keeps its place. Only cmake is read
# here, since scripts/test reads the graph before scripts/deps has put in
# anything more.
cmake_minimum_required(VERSION 3.19)
file(READ "${GRAPH}" json)
string(JSON count LENGTH "${json}" tests)
set(out "")
if(count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
        string(JSON test GET "${json}" tests ${i})
        string(JSON id GET "${test}" name)
        set(kind stage)
        set(name "")
        set(groups "")
        set(needs "")
        set(share_cores 0)
        set(share_memory 0)
        string(JSON properties ERROR_VARIABLE none GET "${test}" properties)
        if(none)
            set(properties "[]")
        endif()
        string(JSON n LENGTH "${properties}")
        if(n GREATER 0)
            math(EXPR n_last "${n} - 1")
            foreach(p RANGE ${n_last})
                string(JSON property GET "${properties}" ${p} name)
                if(NOT property MATCHES "^(ENVIRONMENT|FIXTURES_REQUIRED|LABELS)$")
                    continue()
                endif()
                string(JSON values GET "${properties}" ${p} value)
                string(JSON v_count LENGTH "${values}")
                math(EXPR v_last "${v_count} - 1")
                foreach(v RANGE ${v_last})
                    string(JSON value GET "${values}" ${v})
                    if(property STREQUAL "ENVIRONMENT")
                        if(value STREQUAL "TALLY_NEED=1")
                            set(kind need)
                        endif()
                    elseif(property STREQUAL "FIXTURES_REQUIRED")
                        string(APPEND needs " ${value}")
                    elseif(value MATCHES "^name:(.*)$")
                        set(name "${CMAKE_MATCH_1}")
                    elseif(value MATCHES "^deps:(.*)$")
                        string(APPEND groups " ${CMAKE_MATCH_1}")
                    elseif(value MATCHES "^share:([0-9]+):([0-9]+)$")
                        set(share_cores ${CMAKE_MATCH_1})
                        set(share_memory ${CMAKE_MATCH_2})
                    endif()
                endforeach()
            endforeach()
        endif()
        string(STRIP "${groups}" groups)
        string(STRIP "${needs}" needs)
        string(APPEND out "${kind}|${id}|${name}|${groups}|${needs}|${share_cores}|${share_memory}\n")
    endforeach()
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E echo_append "${out}")
