# Suites of the configurator's window-free pieces link the configurator library as well.
foreach(suite IN ITEMS qr_view_test icons_test doctor_probes_test)
  if(TARGET ${suite})
    target_link_libraries(${suite} PRIVATE corvane::gui)
  endif()
endforeach()
