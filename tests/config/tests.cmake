# Tests of config: dadosbrutos_test(test_config LABEL unit|integration SOURCES ...)
