# The unit tests of the Windows build, cross-built with mingw-w64 and run by CTest under Wine.
set(ZAN_TESTDATA_DIR "Z:${ZAN_TESTDATA_DIR}")

zan_test(ed25519_tests
  SOURCES ed25519/published_vectors_test.cpp support/vectors.cpp
  LIBS zan_ed25519)
zan_test(sign_tests
  SOURCES sign/keyfile_test.cpp sign/manifest_test.cpp sign/ticket_test.cpp sign/sys_win32_test.cpp
  LIBS zan_sign_core zan_sign_sys zan_scratch zan_win_compat)
zan_test(protocol_tests
  SOURCES protocol/protocol_test.cpp
  LIBS zan_protocol)
zan_test(server_tests
  SOURCES server/replies_test.cpp server/loop_test.cpp server/waiting_test.cpp server/pairs_test.cpp
          server/limits_test.cpp server/drain_test.cpp server/metrics_test.cpp server/tables_test.cpp
  LIBS zan_server_test_support)
zan_test(server_startup_tests
  SOURCES server/options_test.cpp server/sys_win32_test.cpp server/sys_tcp_file_test.cpp
          server/host_addresses_test.cpp
  LIBS zan_server_core zan_server_sys zan_scratch zan_win_compat)
zan_test(server_batch_tests
  SOURCES server/sys_batch_test.cpp
  LIBS zan_server_core zan_server_sys zan_socket_addresses)
foreach(t sign_tests server_startup_tests)
  target_compile_options(${t} PRIVATE -include ${CMAKE_CURRENT_SOURCE_DIR}/support/win_compat.h)
endforeach()
zan_test(client_tests
  SOURCES client/session_test.cpp client/api_test.cpp
  LIBS zan_client)
target_include_directories(client_tests PRIVATE ${PROJECT_SOURCE_DIR}/client)
