dadosbrutos_test(test_summary LABEL integration SOURCES
  summary/IoT.ResumoReg_test.cpp
  summary/HwdH1Summary_test.cpp
)
