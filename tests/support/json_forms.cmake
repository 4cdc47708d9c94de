# The JSON forms of random messages with hostile texts, read back by a
# standard JSON reader (Python's json module).
add_executable(json_forms_dump ${CMAKE_CURRENT_SOURCE_DIR}/support/json_forms_dump.cpp)
target_link_libraries(json_forms_dump PRIVATE zulta_messages)
find_program(ZULTA_PYTHON3 python3)
if(ZULTA_PYTHON3)
  add_test(NAME datamessage_json_forms
    COMMAND ${ZULTA_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/support/json_forms_check.py
      $<TARGET_FILE:json_forms_dump> 400)
  set_tests_properties(datamessage_json_forms PROPERTIES TIMEOUT 300)
endif()
if(ZULTA_PYTHON3)
  # The XML forms, read back by Python's ElementTree.
  add_test(NAME datamessage_xml_forms
    COMMAND ${ZULTA_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/support/xml_forms_check.py
      $<TARGET_FILE:json_forms_dump> 3000)
  set_tests_properties(datamessage_xml_forms PROPERTIES TIMEOUT 300)
endif()
