# The node stand-in's units (ZULTA_NODE_SOURCES, set with the tools) are
# compiled into the tests that use the node's code too.

foreach(t test_endtoend test_nodecore)
  if(TARGET ${t})
    target_sources(${t} PRIVATE ${ZULTA_NODE_SOURCES})
    target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR}/tools)
  endif()
endforeach()

# The end-to-end tests' own child programs (poster, countsink, locker, ...):
# one program, the role its first argument.
if(TARGET test_endtoend)
  add_executable(endtoend_roles ${CMAKE_CURRENT_SOURCE_DIR}/5_runtime/endtoend_roles.cpp)
  target_compile_options(endtoend_roles PRIVATE ${ZULTA_WARN})
  target_include_directories(endtoend_roles PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(endtoend_roles PRIVATE zulta_runtime)
endif()

# End-to-end tests start the built node, the test child and the roles
# programs.
if(TARGET test_endtoend AND TARGET MyrNode AND TARGET MyrTestChild)
  add_dependencies(test_endtoend MyrNode MyrTestChild endtoend_roles)
  target_compile_definitions(test_endtoend PRIVATE
    MYRNODE_PATH="$<TARGET_FILE:MyrNode>"
    MYRTESTCHILD_PATH="$<TARGET_FILE:MyrTestChild>"
    ENDTOEND_ROLES_PATH="$<TARGET_FILE:endtoend_roles>")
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
