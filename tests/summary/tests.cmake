# Tests of summary: dadosbrutos_test(test_summary LABEL unit|integration SOURCES ...)
