# Download reports to the service.
list(APPEND QIV_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/messages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/outbox.cpp
  ${CMAKE_CURRENT_LIST_DIR}/worker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cookie_sync.cpp
  ${CMAKE_CURRENT_LIST_DIR}/telemetry.cpp
)
