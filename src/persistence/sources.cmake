# Sources of src/persistence, listed one by one.
target_sources(dadosbrutos_core PRIVATE
  src/persistence/uThPersDadosBrutos.cpp
  src/persistence/step_runner.cpp
  src/persistence/spool_positions.cpp
  src/persistence/last_values_writer.cpp
  src/persistence/persistence_switch.cpp
  src/persistence/spool_commit_gate.cpp
  src/persistence/raw_statements.cpp
  src/persistence/uDBVersionControl.cpp
  src/persistence/spool.cpp
  src/persistence/row_ledger.cpp
  src/persistence/received_ring.cpp
  src/persistence/receive_journal.cpp
  src/persistence/receipt_keeper.cpp
)
