# The port-conflict question needs a real console: a Python driver runs the copied manager on a
# pseudo-terminal (under Wine for the Windows build), with the stand-in as the main program.
find_program(KORVO_PYTHON3 python3 REQUIRED)
if(NOT TEST control.port_conflict_pseudo_terminal)
  add_test(NAME control.port_conflict_pseudo_terminal
           COMMAND ${KORVO_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/control/pty_port_conflict.py
                   $<TARGET_FILE:korvo-manager> $<TARGET_FILE:korvo-pro> ${CMAKE_CROSSCOMPILING_EMULATOR})
  set_tests_properties(control.port_conflict_pseudo_terminal PROPERTIES TIMEOUT 600 ENVIRONMENT "LANG=C.UTF-8")
endif()
# reset-admin's hidden password prompt, on a pseudo-terminal the same way.
if(NOT TEST control.reset_admin_pseudo_terminal)
  add_test(NAME control.reset_admin_pseudo_terminal
           COMMAND ${KORVO_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/control/pty_reset_admin.py
                   $<TARGET_FILE:korvo-manager> $<TARGET_FILE:korvo-pro> ${CMAKE_CROSSCOMPILING_EMULATOR})
  set_tests_properties(control.reset_admin_pseudo_terminal PROPERTIES TIMEOUT 600 ENVIRONMENT "LANG=C.UTF-8")
endif()
