dadosbrutos_test(test_support LABEL integration SOURCES
  support/servers_test.cpp
)
# The fixture tests check password authentication with libpq itself.
target_link_libraries(test_support PRIVATE PostgreSQL::PostgreSQL)
# A relay in front of the test broker that can drop deliveries or refuse subscriptions.
target_sources(dadosbrutos_test_support PRIVATE support/mqtt_relay.cpp)
