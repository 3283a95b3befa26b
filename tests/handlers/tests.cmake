dadosbrutos_test(test_handlers LABEL integration SOURCES
  handlers/handler_chain_test.cpp
  handlers/raw_handlers_test.cpp
  handlers/uPersDadosBrutosHandler_test.cpp
  handlers/AlarmeHandler_test.cpp
  handlers/uH1HardwareHandler_test.cpp
)
