# Tests of sign-in: the URL, ticket and nonce rules, the flows, the redemption and its scripts
# (run under node).
set(QIV_AUTH_ROOT ${CMAKE_CURRENT_LIST_DIR}/../..)
qiv_add_test(auth_urls_test ${QIV_AUTH_ROOT}/tests/unit/auth_urls_test.cpp)
qiv_add_test(auth_flow_test ${QIV_AUTH_ROOT}/tests/unit/auth_flow_test.cpp)
qiv_add_test(auth_script_test ${QIV_AUTH_ROOT}/tests/unit/auth_script_test.cpp)
