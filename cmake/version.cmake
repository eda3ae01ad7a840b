# managerVersion: "menu-" + build date + "-" + seven hex digits of the source revision.
string(TIMESTAMP KORVO_BUILD_DATE "%Y%m%d")
execute_process(COMMAND git rev-parse --short=7 HEAD
                WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                OUTPUT_VARIABLE KORVO_REVISION OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE KORVO_GIT_RESULT ERROR_QUIET)
if(NOT KORVO_GIT_RESULT EQUAL 0 OR NOT KORVO_REVISION MATCHES "^[0-9a-f]+$")
  set(KORVO_REVISION "0000000")
endif()
string(SUBSTRING "${KORVO_REVISION}0000000" 0 7 KORVO_REVISION)
# A commit moves HEAD or the branch it names: configure again so the revision is not a stale one.
execute_process(COMMAND git rev-parse --git-path HEAD
                WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                OUTPUT_VARIABLE KORVO_GIT_HEAD OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
execute_process(COMMAND git symbolic-ref -q HEAD
                WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                OUTPUT_VARIABLE KORVO_GIT_BRANCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
foreach(git_file IN ITEMS "${KORVO_GIT_HEAD}" "${KORVO_GIT_BRANCH}")
  if(git_file STREQUAL "")
    continue()
  endif()
  if(NOT git_file STREQUAL KORVO_GIT_HEAD)
    execute_process(COMMAND git rev-parse --git-path ${git_file}
                    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                    OUTPUT_VARIABLE git_file OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT IS_ABSOLUTE "${git_file}")
    set(git_file "${CMAKE_SOURCE_DIR}/${git_file}")
  endif()
  if(EXISTS "${git_file}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${git_file}")
  endif()
endforeach()
set(KORVO_MANAGER_VERSION "menu-${KORVO_BUILD_DATE}-${KORVO_REVISION}")
string(SUBSTRING ${KORVO_BUILD_DATE} 0 4 KORVO_VERSION_YEAR)
string(SUBSTRING ${KORVO_BUILD_DATE} 4 2 KORVO_VERSION_MONTH)
string(SUBSTRING ${KORVO_BUILD_DATE} 6 2 KORVO_VERSION_DAY)
math(EXPR KORVO_VERSION_MONTH "${KORVO_VERSION_MONTH}")
math(EXPR KORVO_VERSION_DAY "${KORVO_VERSION_DAY}")
