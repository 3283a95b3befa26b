# Tests of platform: dadosbrutos_test(test_platform LABEL unit|integration SOURCES ...)
