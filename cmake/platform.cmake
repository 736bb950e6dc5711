# System libraries behind the Win32 platform layer (message box, shell, access lists).
if(WIN32)
  target_link_libraries(corvane_engine PUBLIC user32 shell32 advapi32)
endif()
