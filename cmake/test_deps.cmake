# Sets ZAN_TESTS_LACK to what the tests need and this machine lacks (empty: nothing). The native
# tests link the GoogleTest and OpenSSL packages; the Windows cross build compiles GoogleTest from
# its sources (tests/CMakeLists.txt) and runs no OpenSSL-based test.
set(ZAN_TESTS_LACK "")
if(CMAKE_CROSSCOMPILING)
  if(NOT EXISTS "${ZAN_GTEST_SOURCE_DIR}/CMakeLists.txt" AND NOT EXISTS /usr/src/googletest/CMakeLists.txt)
    list(APPEND ZAN_TESTS_LACK "the GoogleTest sources (/usr/src/googletest)")
  endif()
else()
  find_package(GTest QUIET)
  find_package(OpenSSL QUIET COMPONENTS Crypto)
  if(NOT GTest_FOUND)
    list(APPEND ZAN_TESTS_LACK GoogleTest)
  endif()
  if(NOT OpenSSL_FOUND)
    list(APPEND ZAN_TESTS_LACK "OpenSSL's libcrypto")
  endif()
endif()
list(JOIN ZAN_TESTS_LACK " and " ZAN_TESTS_LACK)
