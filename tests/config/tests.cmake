dadosbrutos_test(test_config LABEL unit SOURCES
  config/uCompoundFormData_test.cpp
  config/uConfigIni_test.cpp
)
