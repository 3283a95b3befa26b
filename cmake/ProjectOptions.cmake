if(DADOSBRUTOS_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "DADOSBRUTOS_FUZZ needs clang: -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
endif()

# Warnings and sanitizers, attached per target.
function(dadosbrutos_target_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(DADOSBRUTOS_FUZZ)
    # Coverage for libFuzzer in every unit; the fuzz targets themselves link the fuzzer's main. -O1 with line
    # tables only: quick to build, fast enough to fuzz, and stack traces still name the lines.
    target_compile_options(${target} PRIVATE
      -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
      -O1 -gline-tables-only -fsanitize-coverage-ignorelist=${PROJECT_SOURCE_DIR}/fuzz/coverage_ignore.txt)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  elseif(DADOSBRUTOS_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()
