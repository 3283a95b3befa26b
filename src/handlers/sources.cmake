# Sources of src/handlers, listed one by one.
target_sources(dadosbrutos_core PRIVATE
  src/handlers/uMQTTReqHandler.cpp
  src/handlers/raw_value_handler.cpp
  src/handlers/uDadosBrutosHandler.cpp
  src/handlers/uDadosPlusHandler.cpp
  src/handlers/uH1Handler.cpp
  src/handlers/uC1Handler.cpp
  src/handlers/uD1Handler.cpp
  src/handlers/uHorimetroHandler.cpp
  src/handlers/uPersDadosBrutosHandler.cpp
  src/handlers/uH1HardwareHandler.cpp
  src/handlers/AlarmeHandler.cpp
  src/handlers/handler_chain.cpp
)
