# Sources of src/config, listed one by one.
target_sources(dadosbrutos_core PRIVATE
  src/config/uFormData.cpp
  src/config/uMQTTCfgFormData.cpp
  src/config/uDBCfgFormData.cpp
  src/config/uCompoundFormData.cpp
  src/config/uConfigIni.cpp
)
