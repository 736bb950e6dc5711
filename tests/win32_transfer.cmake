# The Win32 download files and library loading, cross-compiled with MinGW-w64 and run under Wine when both
# tools are present (the same cached look-ups as win32.cmake).
find_program(CORVANE_MINGW_CXX x86_64-w64-mingw32-g++-posix)
find_program(CORVANE_WINE NAMES wine64 wine PATHS /usr/lib/wine)
find_program(CORVANE_WINESERVER NAMES wineserver64 wineserver PATHS /usr/lib/wine)
if(CORVANE_MINGW_CXX AND CORVANE_WINE)
  set(_corvane_transfer_exe ${CMAKE_CURRENT_BINARY_DIR}/transfer_win32_test.exe)
  set(_corvane_transfer_sources
    ${CMAKE_CURRENT_SOURCE_DIR}/win32/transfer_win32_test.cpp
    ${CMAKE_SOURCE_DIR}/src/corvane/platform/win32_transfer_file.cpp
    ${CMAKE_SOURCE_DIR}/src/corvane/platform/win32_library.cpp)
  add_custom_command(OUTPUT ${_corvane_transfer_exe}
    COMMAND ${CORVANE_MINGW_CXX} -std=c++20 -O1 -Wall -Wextra -static -I${CMAKE_SOURCE_DIR}/src
            ${_corvane_transfer_sources} -o ${_corvane_transfer_exe}
    DEPENDS ${_corvane_transfer_sources} ${CMAKE_SOURCE_DIR}/src/corvane/platform/transfer_file.hpp
            ${CMAKE_SOURCE_DIR}/src/corvane/platform/library.hpp
    COMMENT "Cross-compiling the Win32 transfer and library test"
    VERBATIM)
  add_custom_target(transfer_win32_test ALL DEPENDS ${_corvane_transfer_exe})
  add_test(NAME transfer_win32
    COMMAND ${CMAKE_COMMAND} -DWINE=${CORVANE_WINE} -DWINESERVER=${CORVANE_WINESERVER}
            -DPROGRAM=${_corvane_transfer_exe} -DPREFIX=${CMAKE_CURRENT_BINARY_DIR}/wine-prefix-transfer
            -P ${CMAKE_CURRENT_SOURCE_DIR}/win32/run_under_wine.cmake)
  set_tests_properties(transfer_win32 PROPERTIES TIMEOUT 300)
endif()
