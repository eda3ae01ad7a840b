# The download tests talk to a local HTTPS server that ctest starts before them and stops after
# them. The Windows build runs under Wine, whose WinHTTP trusts the host's CA store: the server
# puts its test CA there for the run and takes it out again.
find_program(KORVO_PYTHON3 python3 REQUIRED)
set(korvo_https_state ${CMAKE_CURRENT_BINARY_DIR}/update/https-server)
set(korvo_https_install_ca "")
if(WIN32)
  set(korvo_https_install_ca --install-ca)
endif()
if(NOT TEST update.https_server.start)
  add_test(NAME update.https_server.start
           COMMAND ${KORVO_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/https_server.py start
                   ${korvo_https_state} ${korvo_https_install_ca})
  add_test(NAME update.https_server.stop
           COMMAND ${KORVO_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/https_server.py stop ${korvo_https_state})
  set_tests_properties(update.https_server.start PROPERTIES FIXTURES_SETUP korvo_https_server TIMEOUT 120)
  set_tests_properties(update.https_server.stop PROPERTIES FIXTURES_CLEANUP korvo_https_server TIMEOUT 120)
endif()
list(APPEND suite_test_properties FIXTURES_REQUIRED korvo_https_server
     ENVIRONMENT "SSL_CERT_FILE=${korvo_https_state}/ca.pem")
