# Tests of ui: dadosbrutos_test(test_ui LABEL unit|integration SOURCES ...)
