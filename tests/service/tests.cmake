dadosbrutos_test(test_service LABEL integration SOURCES
  service/uFuncoesReadParams_test.cpp
)
# Added with the package units: service/uBasePacote_test.cpp, service/uCncDadosBruto_test.cpp
