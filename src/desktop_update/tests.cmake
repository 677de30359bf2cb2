# Tests of the self-updater: the check's rules and the event, the package and the install steps,
# the check and the download against a loopback server.
set(QIV_UPDATE_ROOT ${CMAKE_CURRENT_LIST_DIR}/../..)
qiv_add_test(update_check_test ${QIV_UPDATE_ROOT}/tests/unit/update_check_test.cpp)
qiv_add_test(update_install_test ${QIV_UPDATE_ROOT}/tests/unit/update_install_test.cpp)
qiv_add_test(update_task_test ${QIV_UPDATE_ROOT}/tests/unit/update_task_test.cpp)
qiv_add_test(update_download_test ${QIV_UPDATE_ROOT}/tests/unit/update_download_test.cpp)
target_link_libraries(update_download_test PRIVATE qiv_download_test_support)
