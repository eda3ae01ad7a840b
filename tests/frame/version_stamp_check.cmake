# cmake -P: a build tree reused on a later day takes the date of each build, not the one of its
# configuration, and a build with an unchanged version leaves the header alone (nothing rebuilds).
#   KORVO_SOURCE_DIR  the source tree;  WORK_DIR  a scratch directory;  GENERATOR  as the outer build
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/src")
file(WRITE "${WORK_DIR}/src/CMakeLists.txt" "
cmake_minimum_required(VERSION 3.25)
project(version_stamp_check NONE)
include(\"${KORVO_SOURCE_DIR}/cmake/version.cmake\")
korvo_add_version_stamp(stamp \${CMAKE_BINARY_DIR}/manager_version.h)
")
set(header "${WORK_DIR}/build/manager_version.h")

function(run_with_epoch epoch)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${epoch} ${ARGN}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed: ${output}")
  endif()
endfunction()

function(expect_date date)
  file(READ "${header}" text)
  if(NOT text MATCHES "#define KORVO_MANAGER_VERSION \"menu-${date}-[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]\"")
    message(FATAL_ERROR "expected the date ${date} in the version header, found: ${text}")
  endif()
endfunction()

# Configured and first built on 2026-01-01 (UTC).
run_with_epoch(1767225600 ${CMAKE_COMMAND} -S "${WORK_DIR}/src" -B "${WORK_DIR}/build" -G "${GENERATOR}")
run_with_epoch(1767225600 ${CMAKE_COMMAND} --build "${WORK_DIR}/build" --target stamp)
expect_date(20260101)

# The same tree built again on 2026-09-01, without configuring again.
run_with_epoch(1788220800 ${CMAKE_COMMAND} --build "${WORK_DIR}/build" --target stamp)
expect_date(20260901)

# Same day, same commit: the header keeps its time stamp, so nothing that includes it rebuilds.
file(TIMESTAMP "${header}" before "%s")
execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 1.1)
run_with_epoch(1788220800 ${CMAKE_COMMAND} --build "${WORK_DIR}/build" --target stamp)
file(TIMESTAMP "${header}" after "%s")
if(NOT before STREQUAL after)
  message(FATAL_ERROR "an unchanged version rewrote the header (${before} -> ${after})")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
