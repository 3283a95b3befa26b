# Sources of src/common, listed one by one.
target_sources(dadosbrutos_core PRIVATE
  src/common/main_loop.cpp
  src/common/uRegisterLog.cpp
  src/common/uTimerThread.cpp
  src/common/loop_timer.cpp
  src/common/lock_order.cpp
  src/common/uDynamic.Functions.cpp
  src/common/metrics.cpp
)
