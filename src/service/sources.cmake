# Sources of src/service, listed one by one.
target_sources(dadosbrutos_core PRIVATE
  src/service/uFuncoesReadParams.cpp
  src/service/uBasePacote.cpp
  src/service/uBasePacoteMqtt.cpp
  src/service/collector_settings.cpp
  src/service/uCncDadosBruto.cpp
  src/service/shared_group.cpp
  src/service/db_worker.cpp
  src/service/UService.cpp
  src/service/metrics_server.cpp
  src/service/machine_registry.cpp
)
