# Node stand-in: its component-table helpers live in their own source file,
# compiled into the node and into the tests that use the node's code.
set(ZULTA_NODE_CATALOG ${CMAKE_SOURCE_DIR}/tools/node/NodeCatalog.cpp)
if(TARGET MyrNode)
  target_sources(MyrNode PRIVATE ${ZULTA_NODE_CATALOG})
endif()

foreach(t test_endtoend test_nodecore)
  if(TARGET ${t})
    target_sources(${t} PRIVATE ${ZULTA_NODE_CATALOG})
    target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR}/tools)
  endif()
endforeach()

# End-to-end tests start the built node and test child programs.
if(TARGET test_endtoend AND TARGET MyrNode AND TARGET MyrTestChild)
  add_dependencies(test_endtoend MyrNode MyrTestChild)
  target_compile_definitions(test_endtoend PRIVATE
    MYRNODE_PATH="$<TARGET_FILE:MyrNode>"
    MYRTESTCHILD_PATH="$<TARGET_FILE:MyrTestChild>")
endif()
