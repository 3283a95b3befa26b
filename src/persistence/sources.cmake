# Sources of src/persistence, listed one by one.
target_sources(dadosbrutos_core PRIVATE
  src/persistence/uThPersDadosBrutos.cpp
  src/persistence/uDBVersionControl.cpp
)
