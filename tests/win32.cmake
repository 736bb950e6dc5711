# The Win32 halves of the platform layer, each cross-compiled with MinGW-w64 together with a small test
# program of its own and run under Wine in a throwaway prefix. The test command sets
# CORVANE_REQUIRE_WIN32_TESTS, so missing tools fail the run there instead of quietly dropping the tests.
option(CORVANE_REQUIRE_WIN32_TESTS "Fail the tests when the Win32 tests cannot be built and run" OFF)

find_program(CORVANE_MINGW_CXX x86_64-w64-mingw32-g++-posix)
# Debian's wine64 package keeps its loader and server out of PATH.
find_program(CORVANE_WINE NAMES wine64 wine PATHS /usr/lib/wine)
find_program(CORVANE_WINESERVER NAMES wineserver64 wineserver PATHS /usr/lib/wine)
set(_corvane_win32_runner ${CMAKE_CURRENT_SOURCE_DIR}/win32/run_under_wine.cmake)

# corvane_add_win32_test(NAME <test> SOURCES <files relative to the source root> DEPENDS <headers> LIBS <-l...>)
function(corvane_add_win32_test)
  cmake_parse_arguments(arg "" "NAME" "SOURCES;DEPENDS;LIBS" ${ARGN})
  if(NOT (CORVANE_MINGW_CXX AND CORVANE_WINE))
    if(CORVANE_REQUIRE_WIN32_TESTS)
      add_test(NAME ${arg_NAME} COMMAND ${CMAKE_COMMAND} -DMISSING=ON -P ${_corvane_win32_runner})
    endif()
    return()
  endif()
  set(exe ${CMAKE_CURRENT_BINARY_DIR}/${arg_NAME}_test.exe)
  list(TRANSFORM arg_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
  list(TRANSFORM arg_DEPENDS PREPEND ${CMAKE_SOURCE_DIR}/)
  add_custom_command(OUTPUT ${exe}
    COMMAND ${CORVANE_MINGW_CXX} -std=c++20 -O1 -Wall -Wextra -static -I${CMAKE_SOURCE_DIR}/src
            -I${CMAKE_CURRENT_SOURCE_DIR} ${arg_SOURCES} -o ${exe} ${arg_LIBS}
    DEPENDS ${arg_SOURCES} ${arg_DEPENDS} ${CMAKE_CURRENT_SOURCE_DIR}/win32/check.hpp
            ${CMAKE_SOURCE_DIR}/src/corvane/platform/win32_common.hpp
    COMMENT "Cross-compiling ${arg_NAME}"
    VERBATIM)
  add_custom_target(${arg_NAME}_test ALL DEPENDS ${exe})
  add_test(NAME ${arg_NAME}
    COMMAND ${CMAKE_COMMAND} -DWINE=${CORVANE_WINE} -DWINESERVER=${CORVANE_WINESERVER}
            -DPROGRAM=${exe} -DPREFIX=${CMAKE_CURRENT_BINARY_DIR}/wine-prefix-${arg_NAME}
            -P ${_corvane_win32_runner})
  set_tests_properties(${arg_NAME} PROPERTIES TIMEOUT 300)
endfunction()

if(NOT (CORVANE_MINGW_CXX AND CORVANE_WINE) AND CORVANE_REQUIRE_WIN32_TESTS)
  message(WARNING "Win32 tests required but MinGW-w64 or Wine is missing; run ./setup.sh --tests")
endif()

# Named mutex, byte-0 lock and its probe, exclusive creation, free space, hidden attribute, owner-only
# access, process starts.
corvane_add_win32_test(NAME platform_win32
  SOURCES tests/win32/platform_win32_test.cpp src/corvane/platform/win32.cpp
  DEPENDS src/corvane/platform/platform.hpp
  LIBS -ladvapi32 -lshell32 -luser32)

# Durable writes and atomic replacement, including the rename that meets a reader.
corvane_add_win32_test(NAME durable_files_win32
  SOURCES tests/win32/durable_files_win32_test.cpp src/corvane/atomic_file.cpp
          src/corvane/platform/win32_durable_files.cpp
  DEPENDS src/corvane/atomic_file.hpp src/corvane/platform/durable_files.hpp)

# Download destination files and run-time library loading.
corvane_add_win32_test(NAME transfer_win32
  SOURCES tests/win32/transfer_win32_test.cpp src/corvane/platform/win32_transfer_file.cpp
          src/corvane/platform/win32_library.cpp
  DEPENDS src/corvane/platform/transfer_file.hpp src/corvane/platform/library.hpp)
