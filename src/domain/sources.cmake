# Sources of src/domain, listed one by one.
target_sources(dadosbrutos_core PRIVATE
  src/domain/topics.cpp
  src/domain/collector_metrics.cpp
  src/domain/sensor_bound.cpp
)
