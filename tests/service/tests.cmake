# Tests of service: dadosbrutos_test(test_service LABEL unit|integration SOURCES ...)
