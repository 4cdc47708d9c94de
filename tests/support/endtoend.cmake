# The node stand-in's units (ZULTA_NODE_SOURCES, set with the tools) are
# compiled into the tests that use the node's code too.

foreach(t test_endtoend test_nodecore)
  if(TARGET ${t})
    target_sources(${t} PRIVATE ${ZULTA_NODE_SOURCES})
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

# Tests that start the built node program: the process-slot tests run their
# own program again as the spaces, the node-object tests fork component
# processes around it, the full /dev/shm tests start it on a small one, the
# neighbour tests with objects of other users in it.
foreach(t test_space_slots test_node_objects test_shm_full test_node_neighbours)
  if(TARGET ${t} AND TARGET MyrNode)
    add_dependencies(${t} MyrNode)
    target_compile_definitions(${t} PRIVATE MYRNODE_PATH="$<TARGET_FILE:MyrNode>")
  endif()
endforeach()
