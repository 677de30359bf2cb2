# Tests of the download reports.
set(QIV_TELEMETRY_ROOT ${CMAKE_CURRENT_LIST_DIR}/../..)
qiv_add_test(download_telemetry_test ${QIV_TELEMETRY_ROOT}/tests/unit/download_telemetry_test.cpp)
