# Run at build time (cmake -P): writes the manager's version header and, when asked, the Windows
# resource script. A file is rewritten only when its content changes, so a build on the same day
# and commit recompiles nothing.
#   KORVO_SOURCE_DIR     the source tree, for the revision
#   KORVO_VERSION_HEADER the header to write (defines KORVO_MANAGER_VERSION)
#   KORVO_RC_TEMPLATE, KORVO_RC_OUTPUT   optional: the resource script template and its output
# SOURCE_DATE_EPOCH, when set, is the build time (string(TIMESTAMP) reads it), taken in UTC so
# that a reproducible build does not depend on the builder's time zone.
cmake_minimum_required(VERSION 3.25)
if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  string(TIMESTAMP build_date "%Y%m%d" UTC)
else()
  string(TIMESTAMP build_date "%Y%m%d")
endif()
execute_process(COMMAND git rev-parse --short=7 HEAD
                WORKING_DIRECTORY "${KORVO_SOURCE_DIR}"
                OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE git_result ERROR_QUIET)
if(NOT git_result EQUAL 0 OR NOT revision MATCHES "^[0-9a-f]+$")
  set(revision "0000000")
endif()
string(SUBSTRING "${revision}0000000" 0 7 revision)
set(KORVO_MANAGER_VERSION "menu-${build_date}-${revision}")

file(CONFIGURE OUTPUT "${KORVO_VERSION_HEADER}"
     CONTENT "#define KORVO_MANAGER_VERSION \"${KORVO_MANAGER_VERSION}\"\n" @ONLY)

if(KORVO_RC_TEMPLATE)
  string(SUBSTRING ${build_date} 0 4 KORVO_VERSION_YEAR)
  string(SUBSTRING ${build_date} 4 2 KORVO_VERSION_MONTH)
  string(SUBSTRING ${build_date} 6 2 KORVO_VERSION_DAY)
  math(EXPR KORVO_VERSION_MONTH "${KORVO_VERSION_MONTH}")
  math(EXPR KORVO_VERSION_DAY "${KORVO_VERSION_DAY}")
  configure_file("${KORVO_RC_TEMPLATE}" "${KORVO_RC_OUTPUT}" @ONLY)
endif()
