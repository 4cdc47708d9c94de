# Node-side helpers of the component API test, in their own source.
if(TARGET test_myrapi)
  target_sources(test_myrapi PRIVATE ${CMAKE_CURRENT_LIST_DIR}/myrapi_node.cpp)
endif()
