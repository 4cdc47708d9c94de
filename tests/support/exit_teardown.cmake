# A program linked against the kit as users link it (the zulta target, no
# whole archives), for the test that the exit teardown runs in it.
if(TARGET test_teardown)
  add_executable(exit_teardown_program ${CMAKE_CURRENT_SOURCE_DIR}/support/exit_teardown_program.cpp)
  target_compile_options(exit_teardown_program PRIVATE ${ZULTA_WARN})
  target_link_libraries(exit_teardown_program PRIVATE zulta)
  add_dependencies(test_teardown exit_teardown_program)
  target_compile_definitions(test_teardown PRIVATE
    EXIT_TEARDOWN_PROGRAM="$<TARGET_FILE:exit_teardown_program>")
endif()
