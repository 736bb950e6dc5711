# The entry-point suite installs the build into a throwaway folder to run the installed edition.
if(TARGET cli_test)
  target_compile_definitions(cli_test PRIVATE CORVANE_CMAKE_COMMAND="${CMAKE_COMMAND}")
endif()
