# A copy of the fake under TDLib's own file name, for runs of the real executable that look for libtdjson.so.
if(TARGET tdjson-fake)
  add_custom_command(TARGET tdjson-fake POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/fake-tdlib
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:tdjson-fake>
            ${CMAKE_CURRENT_BINARY_DIR}/fake-tdlib/libtdjson.so)
endif()
