# Sources of src/summary, listed one by one.
target_sources(dadosbrutos_core PRIVATE
  src/summary/IoT.ResumoReg.cpp
  src/summary/HwdH1Summary.cpp
)
