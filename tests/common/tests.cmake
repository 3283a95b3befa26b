# Tests of common: dadosbrutos_test(test_common LABEL unit|integration SOURCES ...)
