# Sources of src/service, listed one by one.
target_sources(dadosbrutos_core PRIVATE
  src/service/uFuncoesReadParams.cpp
)
# Added once the units they build on exist: uBasePacote, uBasePacoteMqtt, uCncDadosBruto, UService.
