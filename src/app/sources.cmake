# Sources of src/app, listed one by one: the modes go into the core library (the page host of the ui tests runs
# them too), main is the executable's own.
target_sources(dadosbrutos_core PRIVATE
  src/app/modes.cpp
  src/app/service_mode.cpp
  src/app/config_mode.cpp
)
