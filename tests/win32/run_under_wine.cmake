# Runs a cross-compiled Win32 test program under Wine in a fresh, throwaway prefix, with no display.
#   cmake -DWINE=... -DWINESERVER=... -DPROGRAM=... -DPREFIX=... -P run_under_wine.cmake
#   cmake -DMISSING=ON -P run_under_wine.cmake   (the tools were not found: fail loudly)
if(MISSING)
  message(FATAL_ERROR "The Win32 tests need x86_64-w64-mingw32-g++-posix and wine64; "
                      "install them with ./setup.sh --tests and configure again.")
endif()

file(REMOVE_RECURSE ${PREFIX})
set(ENV{WINEPREFIX} ${PREFIX})
set(ENV{WINEDEBUG} -all)
# No Mono or Gecko installers on first start, and no window system to talk to.
set(ENV{WINEDLLOVERRIDES} "mscoree,mshtml=")
unset(ENV{DISPLAY})
unset(ENV{WAYLAND_DISPLAY})

execute_process(COMMAND ${WINE} ${PROGRAM} RESULT_VARIABLE result TIMEOUT 240)
if(WINESERVER)
  execute_process(COMMAND ${WINESERVER} -k RESULT_VARIABLE ignored ERROR_QUIET)
endif()
# The prefix is several hundred megabytes and of no use after the run.
file(REMOVE_RECURSE ${PREFIX})
if(NOT result EQUAL 0)
  message(FATAL_ERROR "The Win32 test program failed under Wine: ${result}")
endif()
