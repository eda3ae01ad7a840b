# Hidden input and console detection need a real terminal: a Python driver runs the probe on a
# pseudo-terminal (under Wine for the Windows build, whose console then sits on that terminal).
find_program(KORVO_PYTHON3 python3 REQUIRED)
if(NOT TEST console.pseudo_terminal)
  add_test(NAME console.pseudo_terminal
           COMMAND ${KORVO_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/console/pty_check.py
                   $<TARGET_FILE:console_probe> ${CMAKE_CROSSCOMPILING_EMULATOR})
  set_tests_properties(console.pseudo_terminal PROPERTIES TIMEOUT 600 ENVIRONMENT "LANG=C.UTF-8")
endif()
