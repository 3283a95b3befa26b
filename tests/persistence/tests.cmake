# Tests of persistence: dadosbrutos_test(test_persistence LABEL unit|integration SOURCES ...)
