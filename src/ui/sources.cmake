# Sources of src/ui, listed one by one.
target_sources(dadosbrutos_core PRIVATE
  src/ui/control_page.cpp
  src/ui/flow_history.cpp
  src/ui/page_assets.cpp
  src/ui/page_mirror.cpp
  src/ui/uConfigDadosBruto.cpp
  src/ui/uMainForm.cpp
)
# The operator page's HTTP server. Debian's cpp-httplib is a compiled library whose header changes with the
# features it was built with (OpenSSL, zlib, Brotli): its pkg-config flags must reach every user of the header.
pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(dadosbrutos_core PUBLIC PkgConfig::CPPHTTPLIB)
