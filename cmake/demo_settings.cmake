# The demo settings point the build at files and a proxy that any local user could plant in the
# shared /tmp and loopback: only a build for the demo's own origin may carry them, and a build
# for another origin must carry its update key instead. Included by
# the top-level CMakeLists.txt; also runs as a script (cmake -DPUBLIC_ROOT=... -P this file).
set(QIV_DEMO_PUBLIC_ROOT "https://qiv.test/")
set(QIV_DEMO_SETTINGS QIV_DEV_PROXY QIV_DEV_CA_FILE QIV_UPDATE_KEY_FILE)

function(qiv_check_demo_settings)
  if(PUBLIC_ROOT STREQUAL QIV_DEMO_PUBLIC_ROOT)
    return()
  endif()
  set(still_set "")
  foreach(name ${QIV_DEMO_SETTINGS})
    if(NOT "${${name}}" STREQUAL "")
      list(APPEND still_set "-D${name}=")
    endif()
  endforeach()
  if(still_set)
    list(JOIN still_set " " clear)
    message(FATAL_ERROR "PUBLIC_ROOT is ${PUBLIC_ROOT}, not the demo's ${QIV_DEMO_PUBLIC_ROOT}, "
      "but demo settings are still set; a build for another origin clears them: ${clear}")
  endif()
  # Without the release key every update would fail its signature check, and say nothing more.
  if("${QIV_UPDATE_PUBLIC_KEY}" STREQUAL "")
    message(FATAL_ERROR "PUBLIC_ROOT is ${PUBLIC_ROOT}, not the demo's ${QIV_DEMO_PUBLIC_ROOT}, "
      "but QIV_UPDATE_PUBLIC_KEY is empty; a build for another origin sets the release key: "
      "-DQIV_UPDATE_PUBLIC_KEY=<64 hexadecimal digits>")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  qiv_check_demo_settings()
endif()
