dadosbrutos_test(test_domain LABEL unit SOURCES
  domain/topics_test.cpp
)
