# What `cmake --install` puts in place for the desktop: the desktop entry, which must pass
# desktop-file-validate and be activatable on the session bus, and the bus's service file, which
# must name the application's bus name and start the installed executable.
#   cmake -DBUILD_DIR=<build> -DSCRATCH_DIR=<folder> -DAPP_ID=<bus name> -DPREFIX=<install prefix>
#     -P packaging_test.cmake
cmake_minimum_required(VERSION 3.16)
file(REMOVE_RECURSE ${SCRATCH_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${SCRATCH_DIR} ${CMAKE_COMMAND} --install ${BUILD_DIR}
  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${err}")
endif()
set(entry ${SCRATCH_DIR}${PREFIX}/share/applications/${APP_ID}.desktop)
set(service ${SCRATCH_DIR}${PREFIX}/share/dbus-1/services/${APP_ID}.service)
if(NOT EXISTS ${entry} OR NOT EXISTS ${service})
  message(FATAL_ERROR "missing after the install: entry '${entry}', service '${service}'")
endif()

find_program(VALIDATE desktop-file-validate REQUIRED)
execute_process(COMMAND ${VALIDATE} ${entry} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(SEND_ERROR "desktop-file-validate refuses the entry: ${out}")
endif()
file(READ ${entry} entry_text)
foreach(line "DBusActivatable=true" "Exec=qiv-video-desktop %u" "MimeType=x-scheme-handler/com.bemtaro.mobile")
  string(FIND "\n${entry_text}" "\n${line}" at)
  if(at EQUAL -1)
    message(SEND_ERROR "the entry lacks '${line}'")
  endif()
endforeach()

file(STRINGS ${service} service_lines)
if(NOT "Name=${APP_ID}" IN_LIST service_lines)
  message(SEND_ERROR "the service file does not name ${APP_ID}: ${service_lines}")
endif()
list(FILTER service_lines INCLUDE REGEX "^Exec=")
string(REGEX REPLACE "^Exec=([^ ]+) --gapplication-service$" "\\1" executable "${service_lines}")
if(executable STREQUAL service_lines OR NOT EXISTS ${SCRATCH_DIR}${executable})
  message(SEND_ERROR "the service file does not start the installed executable: ${service_lines}")
endif()
file(REMOVE_RECURSE ${SCRATCH_DIR})
