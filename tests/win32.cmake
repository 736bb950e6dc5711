# The Win32 half of the platform layer, cross-compiled with MinGW-w64 together with its own small test
# program and run under Wine. The test command sets CORVANE_REQUIRE_WIN32_TESTS, so missing tools fail
# the run there instead of quietly dropping the test.
option(CORVANE_REQUIRE_WIN32_TESTS "Fail the tests when the Win32 platform test cannot be built and run" OFF)

find_program(CORVANE_MINGW_CXX x86_64-w64-mingw32-g++-posix)
# Debian's wine64 package keeps its loader and server out of PATH.
find_program(CORVANE_WINE NAMES wine64 wine PATHS /usr/lib/wine)
find_program(CORVANE_WINESERVER NAMES wineserver64 wineserver PATHS /usr/lib/wine)

set(_corvane_win32_runner ${CMAKE_CURRENT_SOURCE_DIR}/win32/run_under_wine.cmake)
if(CORVANE_MINGW_CXX AND CORVANE_WINE)
  set(_corvane_win32_exe ${CMAKE_CURRENT_BINARY_DIR}/platform_win32_test.exe)
  set(_corvane_win32_sources
    ${CMAKE_CURRENT_SOURCE_DIR}/win32/platform_win32_test.cpp
    ${CMAKE_SOURCE_DIR}/src/corvane/platform/win32.cpp)
  add_custom_command(OUTPUT ${_corvane_win32_exe}
    COMMAND ${CORVANE_MINGW_CXX} -std=c++20 -O1 -Wall -Wextra -static -I${CMAKE_SOURCE_DIR}/src
            ${_corvane_win32_sources} -o ${_corvane_win32_exe} -ladvapi32 -lshell32 -luser32
    DEPENDS ${_corvane_win32_sources} ${CMAKE_SOURCE_DIR}/src/corvane/platform/platform.hpp
    COMMENT "Cross-compiling the Win32 platform test"
    VERBATIM)
  add_custom_target(platform_win32_test ALL DEPENDS ${_corvane_win32_exe})
  add_test(NAME platform_win32
    COMMAND ${CMAKE_COMMAND} -DWINE=${CORVANE_WINE} -DWINESERVER=${CORVANE_WINESERVER}
            -DPROGRAM=${_corvane_win32_exe} -DPREFIX=${CMAKE_CURRENT_BINARY_DIR}/wine-prefix
            -P ${_corvane_win32_runner})
  set_tests_properties(platform_win32 PROPERTIES TIMEOUT 300)
elseif(CORVANE_REQUIRE_WIN32_TESTS)
  message(WARNING "Win32 platform test required but MinGW-w64 or Wine is missing; run ./setup.sh --tests")
  add_test(NAME platform_win32
    COMMAND ${CMAKE_COMMAND} -DMISSING=ON -P ${_corvane_win32_runner})
endif()
