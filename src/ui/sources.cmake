# Sources of src/ui, listed one by one.
target_sources(dadosbrutos_core PRIVATE
  src/ui/uMainForm.cpp
  src/ui/uConfigDadosBruto.cpp
)
