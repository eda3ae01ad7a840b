# The manager's version is stamped when the build runs: a script builds a small project that uses
# the same stamp on two days.
if(NOT TEST frame.version_stamp)
  add_test(NAME frame.version_stamp
           COMMAND ${CMAKE_COMMAND} -DKORVO_SOURCE_DIR=${CMAKE_SOURCE_DIR}
                   -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/version_stamp_check -DGENERATOR=${CMAKE_GENERATOR}
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/frame/version_stamp_check.cmake)
  set_tests_properties(frame.version_stamp PROPERTIES TIMEOUT 120)
endif()
