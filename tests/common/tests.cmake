dadosbrutos_test(test_common LABEL unit SOURCES
  common/main_loop_test.cpp
  common/uRegisterLog_test.cpp
  common/uTimerThread_test.cpp
  common/loop_timer_test.cpp
  common/lock_order_test.cpp
  common/uDynamic.Functions_test.cpp
  common/metrics_test.cpp
)
