# The thread sanitizer build: every test program links tsan_reports.cpp
# (see there); tsan_report_check shows that a report fails its own test,
# that children forked by later tests end with their own status, and that
# a child's own report still fails it.
if(ZULTA_TSAN)
  add_executable(tsan_report_check ${CMAKE_CURRENT_LIST_DIR}/tsan_report_check.cpp)
  target_compile_options(tsan_report_check PRIVATE ${ZULTA_WARN})
  target_link_libraries(tsan_report_check PRIVATE zulta_tsan_reports GTest::gtest GTest::gtest_main)
  add_test(NAME tsan_reports
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:tsan_report_check>
      -P ${CMAKE_CURRENT_LIST_DIR}/../tsan_reports_run.cmake)
  set_tests_properties(tsan_reports PROPERTIES TIMEOUT 120)
endif()
