# The download tests talk to a local HTTPS server that ctest starts before them and stops after
# them. Natively they name its CA file; the Windows build runs under Wine, whose WinHTTP verifies
# against the prefix's Root store, so a small Windows program adds the CA there after the start.
find_program(KORVO_PYTHON3 python3 REQUIRED)
set(korvo_https_state ${CMAKE_CURRENT_BINARY_DIR}/update/https-server)
set(korvo_platform_key linux_amd64)
if(WIN32)
  set(korvo_platform_key windows_amd64)
endif()
if(NOT TEST update.https_server.start)
  add_test(NAME update.https_server.start
           COMMAND ${KORVO_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/https_server.py start ${korvo_https_state})
  add_test(NAME update.https_server.stop
           COMMAND ${KORVO_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/https_server.py stop ${korvo_https_state})
  set_tests_properties(update.https_server.start PROPERTIES FIXTURES_SETUP korvo_https_server TIMEOUT 120)
  set_tests_properties(update.https_server.stop PROPERTIES FIXTURES_CLEANUP korvo_https_server TIMEOUT 120)
  if(WIN32)
    add_test(NAME update.https_server.trust
             COMMAND trust-test-ca ${korvo_https_state}/ca.pem ${korvo_https_state}/server.pem)
    set_tests_properties(update.https_server.trust PROPERTIES FIXTURES_SETUP korvo_https_server
                         DEPENDS update.https_server.start TIMEOUT 120)
  endif()
endif()
list(APPEND suite_test_properties FIXTURES_REQUIRED korvo_https_server
     ENVIRONMENT "SSL_CERT_FILE=${korvo_https_state}/ca.pem")
# The update command's tests install releases that the publisher tool (tools/) put on that server:
# the stand-in main program in several versions and a few hostile packages. Publishing is part of
# the server's set-up, after its start.
if(NOT TEST update.packages.publish)
  add_test(NAME update.packages.publish
           COMMAND ${KORVO_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/update/publish_cases.py publish ${korvo_https_state}
                   ${korvo_platform_key} $<TARGET_FILE:korvo-pro> $<TARGET_FILE:korvo-manager>)
  add_test(NAME update.packages.clean
           COMMAND ${KORVO_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/update/publish_cases.py clean ${korvo_https_state})
  set_tests_properties(update.packages.publish PROPERTIES FIXTURES_SETUP korvo_https_server
                       DEPENDS update.https_server.start TIMEOUT 300)
  set_tests_properties(update.packages.clean PROPERTIES FIXTURES_CLEANUP korvo_https_server TIMEOUT 60)
  if(WIN32)
    # The code-signing test CA that publishing made, trusted in the prefix as a publisher's CA would be.
    add_test(NAME update.authenticode.trust COMMAND trust-test-ca ${korvo_https_state}/authenticode/ca.pem)
    set_tests_properties(update.authenticode.trust PROPERTIES FIXTURES_SETUP korvo_https_server
                         DEPENDS update.packages.publish TIMEOUT 120)
  endif()
endif()
# The update's question on a real console (a Python driver on a pseudo-terminal, under Wine for the
# Windows build).
if(NOT TEST update.question_pseudo_terminal)
  add_test(NAME update.question_pseudo_terminal
           COMMAND ${KORVO_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/update/pty_update.py
                   $<TARGET_FILE:korvo-manager-testkey> $<TARGET_FILE:korvo-pro> ${korvo_https_state}
                   ${CMAKE_CROSSCOMPILING_EMULATOR})
  set_tests_properties(update.question_pseudo_terminal PROPERTIES TIMEOUT 600 FIXTURES_REQUIRED korvo_https_server
                       ENVIRONMENT "LANG=C.UTF-8;SSL_CERT_FILE=${korvo_https_state}/ca.pem")
endif()
# The publisher tool on its own: what it refuses and the shape of what it writes.
if(NOT TEST update.publish_tool)
  add_test(NAME update.publish_tool COMMAND ${KORVO_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/update/publish_tool_test.py)
  set(korvo_publish_tool_env "LANG=C.UTF-8")
  if(WIN32)
    list(APPEND korvo_publish_tool_env "KORVO_TEST_PE_PROGRAM=$<TARGET_FILE:korvo-pro>")
  endif()
  set_tests_properties(update.publish_tool PROPERTIES TIMEOUT 300 ENVIRONMENT "${korvo_publish_tool_env}")
endif()
