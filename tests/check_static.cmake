# Fails unless the program BINARY stands alone and fits an ARMv6 CPU: no
# program interpreter, no shared library needed, and an ARM architecture
# tag of v6 or lower. Takes READELF.
execute_process(COMMAND ${READELF} -l -d -A ${BINARY} OUTPUT_VARIABLE headers RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "readelf could not read ${BINARY}")
endif()
if(headers MATCHES "INTERP|\\(NEEDED\\)")
    message(FATAL_ERROR "${BINARY} is linked dynamically")
endif()
if(NOT headers MATCHES "Tag_CPU_arch: (v[0-9A-Z]+)")
    message(FATAL_ERROR "${BINARY} carries no Tag_CPU_arch")
endif()
set(arch ${CMAKE_MATCH_1})
message(STATUS "${BINARY}: static, Tag_CPU_arch ${arch}")
if(NOT arch MATCHES "^v(4T?|5T|5TEJ?|6|6KZ?)$")
    message(FATAL_ERROR "${BINARY} needs a CPU newer than ARMv6 (${arch})")
endif()
