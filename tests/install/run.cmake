# Installs the built kit into a temporary prefix, then builds and runs the
# consumer program against it, once through find_package(ZULTA) and once
# through pkg-config.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

# A consumer that names nothing of the exit teardown's file has it linked in.
function(expect_teardown program)
  file(STRINGS ${program} found REGEX "zulta_exit_teardown")
  if(NOT found)
    message(FATAL_ERROR "${program} was linked without the kit's exit teardown")
  endif()
endfunction()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# CMake package
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/cmake-build -G ${GENERATOR}
  -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
run(${WORK_DIR}/cmake-build/consumer)
expect_teardown(${WORK_DIR}/cmake-build/consumer)
if(NOT last_output MATCHES "\"greeting\"")
  message(FATAL_ERROR "consumer (find_package) printed: ${last_output}")
endif()
message(STATUS "find_package consumer: ${last_output}")

# pkg-config
find_program(PKG_CONFIG pkg-config pkgconf)
if(NOT PKG_CONFIG)
  message(FATAL_ERROR "pkg-config not found")
endif()
file(GLOB_RECURSE pcs ${prefix}/*/zulta.pc)
list(GET pcs 0 pc)
get_filename_component(pcdir ${pc} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pcdir})
run(${PKG_CONFIG} --cflags zulta)
string(STRIP "${last_output}" cflags)
run(${PKG_CONFIG} --libs zulta)
string(STRIP "${last_output}" libs)
separate_arguments(cflags UNIX_COMMAND "${cflags}")
separate_arguments(libs UNIX_COMMAND "${libs}")
run(${CXX} -std=c++17 ${cflags} ${SOURCE_DIR}/consumer.cpp -o ${WORK_DIR}/consumer-pc ${libs})
run(${WORK_DIR}/consumer-pc)
expect_teardown(${WORK_DIR}/consumer-pc)
if(NOT last_output MATCHES "\"greeting\"")
  message(FATAL_ERROR "consumer (pkg-config) printed: ${last_output}")
endif()
message(STATUS "pkg-config consumer: ${last_output}")
file(REMOVE_RECURSE ${WORK_DIR})
