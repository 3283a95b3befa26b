dadosbrutos_test(test_service LABEL integration SOURCES
  service/uFuncoesReadParams_test.cpp
  service/collector_settings_test.cpp
  service/uBasePacote_test.cpp
  service/uCncDadosBruto_test.cpp
  service/service_shell_test.cpp
  service/metrics_server_test.cpp
  service/machine_registry_test.cpp
)
# The shell's tests run the real executable.
add_dependencies(test_service TarvoDadosBrutos)
target_compile_definitions(test_service PRIVATE DADOSBRUTOS_EXE="$<TARGET_FILE:TarvoDadosBrutos>")

# Faults of the real executable (kill -9, SIGTERM, broker restarts while the database is down): slow, so an
# executable of its own that CTest runs beside the others.
dadosbrutos_test(test_durability LABEL integration SOURCES
  service/durability_test.cpp
  service/supervision_test.cpp
  service/watchdog_test.cpp
  service/accounting_test.cpp
  service/scaleout_test.cpp
  service/hostile_input_test.cpp
  service/http_bounds_test.cpp
)
add_dependencies(test_durability TarvoDadosBrutos stall_disk power_cut_disk)
target_compile_definitions(test_durability PRIVATE DADOSBRUTOS_EXE="$<TARGET_FILE:TarvoDadosBrutos>"
  STALL_DISK_LIB="$<TARGET_FILE:stall_disk>" POWER_CUT_LIB="$<TARGET_FILE:power_cut_disk>")

# The real executable against mosquitto and aedes (a broker that others wrote, tests/support/aedes): QoS 1 into a
# persistent session through cuts, restarts and kills, every row counted. Slow, so an executable of its own that
# CTest runs beside the others.
dadosbrutos_test(test_broker_interop LABEL integration SOURCES
  service/broker_interop_test.cpp
)
add_dependencies(test_broker_interop TarvoDadosBrutos)
target_compile_definitions(test_broker_interop PRIVATE DADOSBRUTOS_EXE="$<TARGET_FILE:TarvoDadosBrutos>")
