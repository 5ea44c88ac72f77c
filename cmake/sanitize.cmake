# ZAN_SANITIZE: every target of the build gets AddressSanitizer and UndefinedBehaviorSanitizer, and the
# first error of either ends the run (no recovery), so a test cannot pass over a finding.
if(ZAN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()
