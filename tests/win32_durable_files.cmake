# The Win32 durable file writes and atomic replacement, cross-compiled with MinGW-w64 and run under Wine
# when both tools are present (the same cached look-ups as win32.cmake).
find_program(CORVANE_MINGW_CXX x86_64-w64-mingw32-g++-posix)
find_program(CORVANE_WINE NAMES wine64 wine PATHS /usr/lib/wine)
find_program(CORVANE_WINESERVER NAMES wineserver64 wineserver PATHS /usr/lib/wine)
if(CORVANE_MINGW_CXX AND CORVANE_WINE)
  set(_corvane_durable_exe ${CMAKE_CURRENT_BINARY_DIR}/durable_files_win32_test.exe)
  set(_corvane_durable_sources
    ${CMAKE_CURRENT_SOURCE_DIR}/win32/durable_files_win32_test.cpp
    ${CMAKE_SOURCE_DIR}/src/corvane/atomic_file.cpp
    ${CMAKE_SOURCE_DIR}/src/corvane/platform/win32_durable_files.cpp)
  add_custom_command(OUTPUT ${_corvane_durable_exe}
    COMMAND ${CORVANE_MINGW_CXX} -std=c++20 -O1 -Wall -Wextra -static -I${CMAKE_SOURCE_DIR}/src
            ${_corvane_durable_sources} -o ${_corvane_durable_exe}
    DEPENDS ${_corvane_durable_sources} ${CMAKE_SOURCE_DIR}/src/corvane/atomic_file.hpp
            ${CMAKE_SOURCE_DIR}/src/corvane/platform/durable_files.hpp
    COMMENT "Cross-compiling the Win32 durable file test"
    VERBATIM)
  add_custom_target(durable_files_win32_test ALL DEPENDS ${_corvane_durable_exe})
  add_test(NAME durable_files_win32
    COMMAND ${CMAKE_COMMAND} -DWINE=${CORVANE_WINE} -DWINESERVER=${CORVANE_WINESERVER}
            -DPROGRAM=${_corvane_durable_exe} -DPREFIX=${CMAKE_CURRENT_BINARY_DIR}/wine-prefix-durable
            -P ${CMAKE_CURRENT_SOURCE_DIR}/win32/run_under_wine.cmake)
  set_tests_properties(durable_files_win32 PROPERTIES TIMEOUT 300)
endif()
