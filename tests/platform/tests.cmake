dadosbrutos_test(test_platform LABEL integration SOURCES
  platform/pg_connection_test.cpp
  platform/regex_test.cpp
  platform/utf8_test.cpp
  platform/crc32c_test.cpp
  platform/redelivery_matcher_test.cpp
  platform/mqtt_client_test.cpp
  platform/mqtt_wire_test.cpp
  platform/process_test.cpp
  platform/systemd_notify_test.cpp
)
