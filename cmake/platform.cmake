# System libraries behind the Win32 platform layer (message box, shell, access lists).
if(WIN32)
  target_link_libraries(corvane_engine PUBLIC user32 shell32 advapi32)
endif()

# Corvane.exe is a windowed program: no console appears; main() stays the entry point.
if(WIN32)
  set_target_properties(Corvane PROPERTIES WIN32_EXECUTABLE ON)
  if(MSVC)
    target_link_options(Corvane PRIVATE /ENTRY:mainCRTStartup)
  endif()
endif()
