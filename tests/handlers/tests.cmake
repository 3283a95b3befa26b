# Tests of handlers: dadosbrutos_test(test_handlers LABEL unit|integration SOURCES ...)
