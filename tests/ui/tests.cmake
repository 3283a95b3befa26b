# Tests of ui: the log mirror, the page's server, and the page itself in a real headless Chromium driven through
# chromedriver (Debian's chromium and chromium-driver).
dadosbrutos_test(test_ui LABEL integration SOURCES
  ui/page_mirror_test.cpp
  ui/control_page_test.cpp
  ui/flow_history_test.cpp
  ui/uMainForm_test.cpp
  ui/control_page_browser_test.cpp
  ui/browser_support.cpp
)

# The configuration mode as its own process, entered exactly as the executable enters it.
add_executable(ui_page_host ui/page_host_main.cpp)
target_link_libraries(ui_page_host PRIVATE dadosbrutos_core)
dadosbrutos_target_options(ui_page_host)
add_dependencies(test_ui ui_page_host)
target_compile_definitions(test_ui PRIVATE DADOSBRUTOS_UI_PAGE_HOST="$<TARGET_FILE:ui_page_host>")
