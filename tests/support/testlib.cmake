# Shared libraries for the library-loader tests (test_library.cpp): a release
# and a debug variant of the same library, and a library whose dependency is
# not on any search path at run time.
set(ZLT_SUPPORT ${CMAKE_CURRENT_SOURCE_DIR}/support)

add_library(zlt_release SHARED ${ZLT_SUPPORT}/testlib.cpp)
target_compile_definitions(zlt_release PRIVATE ZLT_VARIANT=1)

add_library(zlt_debug SHARED ${ZLT_SUPPORT}/testlib.cpp)
target_compile_definitions(zlt_debug PRIVATE ZLT_VARIANT=2)

add_library(zlt_dep SHARED ${ZLT_SUPPORT}/testlib_dep.cpp)
set_target_properties(zlt_dep PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/zlt_dep_only)
add_library(zlt_needsdep SHARED ${ZLT_SUPPORT}/testlib.cpp)
target_compile_definitions(zlt_needsdep PRIVATE ZLT_WITH_DEP)
target_link_libraries(zlt_needsdep PRIVATE zlt_dep)
set_target_properties(zlt_needsdep PROPERTIES SKIP_BUILD_RPATH ON)

if(TARGET test_library)
  add_dependencies(test_library zlt_release zlt_debug zlt_needsdep)
  target_compile_definitions(test_library PRIVATE
    ZLT_RELEASE="$<TARGET_FILE:zlt_release>"
    ZLT_DEBUG="$<TARGET_FILE:zlt_debug>"
    ZLT_NEEDSDEP="$<TARGET_FILE:zlt_needsdep>")
endif()

# The space tests load crank functions from it while the pool resolves cranks.
if(TARGET test_myrspace)
  add_dependencies(test_myrspace zlt_release)
  target_compile_definitions(test_myrspace PRIVATE ZLT_RELEASE="$<TARGET_FILE:zlt_release>")
endif()
