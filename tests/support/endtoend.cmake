# The node stand-in's component-table helpers (ZULTA_NODE_CATALOG, set with
# the tools) are compiled into the tests that use the node's code too.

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

# The process-slot tests start the built node and run their own program
# again as the spaces.
if(TARGET test_space_slots AND TARGET MyrNode)
  add_dependencies(test_space_slots MyrNode)
  target_compile_definitions(test_space_slots PRIVATE MYRNODE_PATH="$<TARGET_FILE:MyrNode>")
endif()
