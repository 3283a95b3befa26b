# Sources of src/config, listed one by one.
target_sources(dadosbrutos_core PRIVATE
  src/config/uFormData.cpp
  src/config/uMQTTCfgFormData.cpp
  src/config/uDBCfgFormData.cpp
  src/config/uCompoundFormData.cpp
  src/config/uConfigIni.cpp
)

# SimpleIni's header; config/simple_ini.h instantiates its templates, so its shared library is not linked.
find_path(SIMPLEINI_INCLUDE_DIR SimpleIni.h REQUIRED)
target_include_directories(dadosbrutos_core PRIVATE ${SIMPLEINI_INCLUDE_DIR})
