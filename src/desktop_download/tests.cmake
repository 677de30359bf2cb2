# Tests of the HTTP client and the download engine, the loopback test server they run against,
# the command-line driver used by the crash test and the benchmark.
set(QIV_DL_ROOT ${CMAKE_CURRENT_LIST_DIR}/../..)

add_library(qiv_download_test_support STATIC
  ${QIV_DL_ROOT}/tests/support/test_certificates.cpp
  ${QIV_DL_ROOT}/tests/support/test_server.cpp
)
target_include_directories(qiv_download_test_support PUBLIC ${QIV_DL_ROOT}/tests)
target_link_libraries(qiv_download_test_support PUBLIC qiv_core)

qiv_add_test(download_decisions_test ${QIV_DL_ROOT}/tests/unit/download_decisions_test.cpp)
qiv_add_test(download_settings_test ${QIV_DL_ROOT}/tests/unit/download_settings_test.cpp)
qiv_add_test(download_resume_test ${QIV_DL_ROOT}/tests/unit/download_resume_test.cpp)
qiv_add_test(download_http_test ${QIV_DL_ROOT}/tests/unit/download_http_test.cpp)
target_link_libraries(download_http_test PRIVATE qiv_download_test_support)
qiv_add_test(download_transfer_test ${QIV_DL_ROOT}/tests/unit/download_transfer_test.cpp)
target_link_libraries(download_transfer_test PRIVATE qiv_download_test_support)

# One download with the engine from the command line, and the loopback server on its own.
add_executable(download_cli ${QIV_DL_ROOT}/bench/download_cli.cpp)
target_link_libraries(download_cli PRIVATE qiv_core)
add_executable(download_test_server ${QIV_DL_ROOT}/tests/support/test_server_main.cpp)
target_link_libraries(download_test_server PRIVATE qiv_download_test_support)

# Kills the driver at random points of segmented downloads and checks every resumed result.
add_test(NAME download_crash_test
  COMMAND ${QIV_DL_ROOT}/tests/crash/download_crash_test.sh
    $<TARGET_FILE:download_cli> $<TARGET_FILE:download_test_server>)
set_tests_properties(download_crash_test PROPERTIES TIMEOUT 120)
