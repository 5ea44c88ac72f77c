# Run by CPack after it has made the packages (CPACK_POST_BUILD_SCRIPTS). CPack gives a package that
# holds a shared library a postinst and a postrm that call ldconfig themselves; Debian wants dpkg's
# ldconfig trigger instead, which the library's package has (triggers). So the two scripts are taken
# out of that package again, with dpkg-deb, which keeps everything else as it was.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${deb}" NAME)
  if(NOT name MATCHES "^libzan-client0_")
    continue()
  endif()
  set(tree "${deb}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb -R "${deb}" "${tree}" RESULT_VARIABLE r)
  if(NOT r EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -R ${deb}: ${r}")
  endif()
  file(REMOVE "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/postrm")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip -b "${tree}" "${deb}" OUTPUT_QUIET RESULT_VARIABLE r)
  if(NOT r EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -b ${deb}: ${r}")
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
