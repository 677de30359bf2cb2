# Sign-in: the flows, the URL rules, the status and the session redemption.
list(APPEND QIV_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/auth.cpp
  ${CMAKE_CURRENT_LIST_DIR}/status.cpp
  ${CMAKE_CURRENT_LIST_DIR}/urls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/redemption.cpp
)
