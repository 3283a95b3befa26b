# Tests of support: dadosbrutos_test(test_support LABEL unit|integration SOURCES ...)
