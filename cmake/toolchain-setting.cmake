# For the toolchain files. The checks that CMake compiles (try_compile)
# reread the toolchain file without the cache, so a setting given on the
# command line reaches them through the environment:
#   tally_toolchain_setting(NAME)
macro(tally_toolchain_setting name)
    if(NOT ${name} AND DEFINED ENV{${name}})
        set(${name} "$ENV{${name}}")
    endif()
    set(ENV{${name}} "${${name}}")
endmacro()
