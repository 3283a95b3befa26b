# Sources of src/ui, listed one by one.
target_sources(dadosbrutos_core PRIVATE
  src/ui/control_page.cpp
  src/ui/flow_history.cpp
  src/ui/machines_json.cpp
  src/ui/page_assets.cpp
  src/ui/page_mirror.cpp
  src/ui/uConfigDadosBruto.cpp
  src/ui/uMainForm.cpp
)
