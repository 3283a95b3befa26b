dadosbrutos_test(test_support LABEL integration SOURCES
  support/servers_test.cpp
)
# The fixture tests check password authentication with libpq itself.
target_link_libraries(test_support PRIVATE PostgreSQL::PostgreSQL)
