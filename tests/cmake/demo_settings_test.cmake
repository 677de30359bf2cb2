# The configure-time refusal of demo settings in a build for another origin: each case runs the
# check as a script, and one runs the real configure in a scratch folder.
#   cmake -DSOURCE_DIR=<repo> -DSCRATCH_DIR=<folder> -P demo_settings_test.cmake
set(check ${SOURCE_DIR}/cmake/demo_settings.cmake)
set(demo "https://qiv.test/")
set(release "https://video.example/")
set(key "-DQIV_UPDATE_PUBLIC_KEY=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef")
set(failures 0)

# name | expected (pass/fail) | arguments, separated by blanks
set(cases
  "the demo with its settings|pass|-DPUBLIC_ROOT=${demo} -DQIV_DEV_PROXY=http://127.0.0.1:47300 -DQIV_DEV_CA_FILE=/tmp/c/ca.pem -DQIV_UPDATE_KEY_FILE=/tmp/c/k.pub"
  "another origin without them|pass|-DPUBLIC_ROOT=${release} -DQIV_DEV_PROXY= -DQIV_DEV_CA_FILE= -DQIV_UPDATE_KEY_FILE= ${key}"
  "another origin without its update key|fail|-DPUBLIC_ROOT=${release} -DQIV_DEV_PROXY= -DQIV_DEV_CA_FILE= -DQIV_UPDATE_KEY_FILE="
  "another origin with the proxy|fail|-DPUBLIC_ROOT=${release} -DQIV_DEV_PROXY=http://127.0.0.1:47300 ${key}"
  "another origin with the CA file|fail|-DPUBLIC_ROOT=${release} -DQIV_DEV_CA_FILE=/tmp/c/ca.pem ${key}"
  "another origin with the key file|fail|-DPUBLIC_ROOT=${release} -DQIV_UPDATE_KEY_FILE=/tmp/c/k.pub ${key}"
  "the demo's root written otherwise|fail|-DPUBLIC_ROOT=https://qiv.test -DQIV_DEV_PROXY=http://127.0.0.1:47300"
)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 name)
  list(GET parts 1 expected)
  list(GET parts 2 text)
  separate_arguments(args UNIX_COMMAND "${text}")
  execute_process(COMMAND ${CMAKE_COMMAND} ${args} -P ${check}
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if((expected STREQUAL "pass" AND NOT rc EQUAL 0) OR (expected STREQUAL "fail" AND rc EQUAL 0))
    message(SEND_ERROR "${name}: expected ${expected}, got exit ${rc}: ${err}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()

# The real configure stops before it looks for anything, with the settings to clear.
file(REMOVE_RECURSE ${SCRATCH_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${SCRATCH_DIR} -DPUBLIC_ROOT=${release}
    -DQIV_DEV_CA_FILE= -DQIV_BUILD_GTK=OFF -DQIV_BUILD_TESTS=OFF
  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
file(REMOVE_RECURSE ${SCRATCH_DIR})
if(rc EQUAL 0 OR NOT err MATCHES "-DQIV_DEV_PROXY= -DQIV_UPDATE_KEY_FILE=")
  message(SEND_ERROR "the configure for ${release} with the demo proxy and key file: exit ${rc}: ${err}")
endif()

# A configure for another origin with no update key stops and names the setting.
file(REMOVE_RECURSE ${SCRATCH_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${SCRATCH_DIR} -DPUBLIC_ROOT=${release}
    -DQIV_DEV_PROXY= -DQIV_DEV_CA_FILE= -DQIV_UPDATE_KEY_FILE= -DQIV_BUILD_GTK=OFF -DQIV_BUILD_TESTS=OFF
  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
file(REMOVE_RECURSE ${SCRATCH_DIR})
if(rc EQUAL 0 OR NOT err MATCHES "QIV_UPDATE_PUBLIC_KEY")
  message(SEND_ERROR "the configure for ${release} without an update key: exit ${rc}: ${err}")
endif()
