# Sources of src/platform, listed one by one.
target_sources(dadosbrutos_core PRIVATE
  src/platform/paths.cpp
  src/platform/pg_connection.cpp
  src/platform/regex.cpp
  src/platform/utf8.cpp
  src/platform/mqtt_client.cpp
  src/platform/mqtt_wire.cpp
  src/platform/crc32c.cpp
  src/platform/redelivery_matcher.cpp
  src/platform/process.cpp
  src/platform/systemd_notify.cpp
  src/platform/http_listener.cpp
  src/platform/random.cpp
  src/platform/thread_name.cpp
)
# The HTTP servers: libmicrohttpd bounds connections, per-connection memory and time, on one epoll thread.
pkg_check_modules(MICROHTTPD REQUIRED IMPORTED_TARGET libmicrohttpd)
target_link_libraries(dadosbrutos_core PRIVATE PkgConfig::MICROHTTPD)
