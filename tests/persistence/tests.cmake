dadosbrutos_test(test_persistence LABEL integration SOURCES
  persistence/uThPersDadosBrutos_test.cpp
  persistence/raw_statements_test.cpp
  persistence/uDBVersionControl_test.cpp
  persistence/spool_test.cpp
  persistence/spool_thread_test.cpp
  persistence/received_ring_test.cpp
  persistence/receive_journal_test.cpp
  persistence/receipt_keeper_test.cpp
)
