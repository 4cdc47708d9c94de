# The kit's text writers (log entries, joined XML, the XML writer, the
# catalogue and subscription records, the self-test results), read back by
# Python's standard XML and JSON readers.
add_executable(text_forms_dump ${CMAKE_CURRENT_SOURCE_DIR}/support/text_forms_dump.cpp)
target_link_libraries(text_forms_dump PRIVATE zulta_runtime)
find_program(ZULTA_PYTHON3 python3)
if(ZULTA_PYTHON3)
  add_test(NAME text_writer_forms
    COMMAND ${ZULTA_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/support/text_forms_check.py
      $<TARGET_FILE:text_forms_dump>)
  set_tests_properties(text_writer_forms PROPERTIES TIMEOUT 120)
  # Random texts from a fixed seed through every writer, read back whole.
  add_test(NAME text_writer_forms_random
    COMMAND ${ZULTA_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/support/text_forms_check.py
      $<TARGET_FILE:text_forms_dump> --random 84 1000)
  set_tests_properties(text_writer_forms_random PROPERTIES TIMEOUT 300)
endif()
