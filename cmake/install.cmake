# The installed edition: `cmake --install build --prefix DIR` lays out DIR/Corvane with the TDLib JSON
# client beside it, DIR/assets/ and DIR/scripts/. Run from there, the project root is DIR.

if(WIN32)
  set(_corvane_tdlib_package win32-x64)
  set(_corvane_tdjson_name tdjson.dll)
else()
  set(_corvane_tdlib_package linux-x64-glibc)
  set(_corvane_tdjson_name libtdjson.so)
endif()
find_file(CORVANE_TDJSON_LIBRARY ${_corvane_tdjson_name}
  PATHS ${CMAKE_SOURCE_DIR}/third_party/tdlib/node_modules/@prebuilt-tdlib/${_corvane_tdlib_package}
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)

install(TARGETS Corvane RUNTIME DESTINATION .)
if(CORVANE_TDJSON_LIBRARY)
  file(REAL_PATH ${CORVANE_TDJSON_LIBRARY} _corvane_tdjson_real)
  install(FILES ${_corvane_tdjson_real} DESTINATION . RENAME ${_corvane_tdjson_name})
  # The build tree gets the library beside build/Corvane too, as a link: the checkout runs like an install.
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/${_corvane_tdjson_name}
    COMMAND ${CMAKE_COMMAND} -E create_symlink ${_corvane_tdjson_real} ${CMAKE_BINARY_DIR}/${_corvane_tdjson_name}
    DEPENDS ${_corvane_tdjson_real}
    COMMENT "Linking ${_corvane_tdjson_name} beside Corvane")
  add_custom_target(corvane_tdjson ALL DEPENDS ${CMAKE_BINARY_DIR}/${_corvane_tdjson_name})
  add_dependencies(Corvane corvane_tdjson)
else()
  message(WARNING "TDLib's ${_corvane_tdjson_name} was not found under third_party/tdlib; run ./setup.sh. "
                  "The installed layout will lack it.")
endif()

# Created even while empty, so the layout is the same on every install.
install(DIRECTORY DESTINATION assets)
install(DIRECTORY DESTINATION scripts)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/assets/ DESTINATION assets USE_SOURCE_PERMISSIONS OPTIONAL)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/scripts/ DESTINATION scripts USE_SOURCE_PERMISSIONS OPTIONAL)
