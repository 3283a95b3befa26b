# Warnings and sanitizers, attached per target.
function(dadosbrutos_target_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(DADOSBRUTOS_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()
