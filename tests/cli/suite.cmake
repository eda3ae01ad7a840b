# The menu on a real console: a Python driver runs the copied manager (and, for the Windows
# build, the launcher script) on a pseudo-terminal, under Wine for the Windows build.
find_program(KORVO_PYTHON3 python3 REQUIRED)
if(NOT TEST cli.menu_pseudo_terminal)
  add_test(NAME cli.menu_pseudo_terminal
           COMMAND ${KORVO_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/cli/pty_menu.py
                   $<TARGET_FILE:korvo-manager> $<TARGET_FILE:korvo-pro> ${CMAKE_CROSSCOMPILING_EMULATOR})
  set_tests_properties(cli.menu_pseudo_terminal PROPERTIES TIMEOUT 600 ENVIRONMENT "LANG=C.UTF-8")
  if(WIN32)
    # Under Wine it registers the product's own service for a moment, which every other test of
    # the build's prefix would see.
    set_tests_properties(cli.menu_pseudo_terminal PROPERTIES RUN_SERIAL TRUE)
  endif()
endif()
# The release files as the publisher packages them.
if(NOT TEST cli.release_files)
  add_test(NAME cli.release_files COMMAND ${KORVO_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/cli/release_files_check.py)
  set_tests_properties(cli.release_files PROPERTIES TIMEOUT 120 ENVIRONMENT "LANG=C.UTF-8")
endif()
# The schemas and the documented examples checked by python3-jsonschema, the system's package.
find_program(KORVO_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT TEST cli.json_schemas AND KORVO_SYSTEM_PYTHON3)
  add_test(NAME cli.json_schemas COMMAND ${KORVO_SYSTEM_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/cli/schema_check.py)
  set_tests_properties(cli.json_schemas PROPERTIES TIMEOUT 60 ENVIRONMENT "LANG=C.UTF-8")
endif()
# The last update's record read by another account: natively the user nobody, under Wine a prefix
# of its own.
if(NOT TEST cli.last_update_other_account)
  add_test(NAME cli.last_update_other_account
           COMMAND ${KORVO_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/cli/other_account_check.py
                   $<TARGET_FILE:korvo-manager> $<TARGET_FILE:korvo-pro> "${CMAKE_CROSSCOMPILING_EMULATOR}")
  set_tests_properties(cli.last_update_other_account PROPERTIES TIMEOUT 600 ENVIRONMENT "LANG=C.UTF-8")
endif()
