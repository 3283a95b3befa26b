dadosbrutos_test(test_support LABEL integration SOURCES
  support/servers_test.cpp
)
# The fixture tests check password authentication with libpq itself.
target_link_libraries(test_support PRIVATE PostgreSQL::PostgreSQL)
# Relays in front of the test broker (drop deliveries, refuse subscriptions) and database (lose a COMMIT's answer).
target_sources(dadosbrutos_test_support PRIVATE support/mqtt_relay.cpp support/pg_relay.cpp)
# A disk that stalls on demand, preloaded into the real executable by the fault tests. Built without the project's
# options: a preloaded library with sanitizers would have to come before the executable's libasan.
add_library(stall_disk SHARED support/stall_disk.c)
set_target_properties(stall_disk PROPERTIES C_STANDARD 11 C_VISIBILITY_PRESET default)
target_compile_options(stall_disk PRIVATE -Wall -Wextra)
target_link_libraries(stall_disk PRIVATE ${CMAKE_DL_LIBS})
add_library(power_cut_disk SHARED support/power_cut_disk.c)
set_target_properties(power_cut_disk PROPERTIES C_STANDARD 11 C_VISIBILITY_PRESET default)
target_compile_options(power_cut_disk PRIVATE -Wall -Wextra)
target_link_libraries(power_cut_disk PRIVATE ${CMAKE_DL_LIBS})
