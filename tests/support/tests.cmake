dadosbrutos_test(test_support LABEL integration SOURCES
  support/servers_test.cpp
)
