# The shipped alert rules: they parse, and their unit tests (series that should fire and series that should not)
# pass under promtool.
add_test(NAME alert_rules_check COMMAND promtool check rules ${PROJECT_SOURCE_DIR}/docs/dadosbrutos-alertas.yml)
add_test(NAME alert_rules_test COMMAND promtool test rules ${CMAKE_CURRENT_SOURCE_DIR}/monitoring/dadosbrutos-alertas_test.yml)

# A real Prometheus scraping the real executable.
dadosbrutos_test(test_monitoring LABEL integration SOURCES monitoring/prometheus_test.cpp)
add_dependencies(test_monitoring TarvoDadosBrutos)
target_compile_definitions(test_monitoring PRIVATE DADOSBRUTOS_EXE="$<TARGET_FILE:TarvoDadosBrutos>")
