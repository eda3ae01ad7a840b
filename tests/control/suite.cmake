# The port-conflict question of start and reset-admin's hidden password prompt need a real
# console: a Python driver runs the copied manager on a pseudo-terminal (under Wine for the
# Windows build), with the stand-in as the main program.
find_program(KORVO_PYTHON3 python3 REQUIRED)
foreach(driver port_conflict reset_admin)
  if(NOT TEST control.${driver}_pseudo_terminal)
    add_test(NAME control.${driver}_pseudo_terminal
             COMMAND ${KORVO_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/control/pty_${driver}.py
                     $<TARGET_FILE:korvo-manager> $<TARGET_FILE:korvo-pro> ${CMAKE_CROSSCOMPILING_EMULATOR})
    set_tests_properties(control.${driver}_pseudo_terminal PROPERTIES TIMEOUT 600 ENVIRONMENT "LANG=C.UTF-8")
  endif()
endforeach()
# A stop from a manager run straight from the test driver (under Wine: from Unix), with no console
# of its own and standard streams redirected.
if(NOT TEST control.detached_stop)
  add_test(NAME control.detached_stop
           COMMAND ${KORVO_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/control/detached_stop.py
                   $<TARGET_FILE:korvo-manager> $<TARGET_FILE:korvo-pro> ${CMAKE_CROSSCOMPILING_EMULATOR})
  set_tests_properties(control.detached_stop PROPERTIES TIMEOUT 600 ENVIRONMENT "LANG=C.UTF-8")
endif()
