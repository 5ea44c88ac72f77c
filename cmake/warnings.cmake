# zan_warnings(target): the project's warning set; ZAN_WERROR (CI) makes them errors.
function(zan_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow)
  if(ZAN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# zan_product(target): product code builds without exceptions and RTTI; it allocates nothing after
# start-up and uses no standard containers.
function(zan_product target)
  zan_warnings(${target})
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
endfunction()
