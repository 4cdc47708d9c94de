# cmake --install: headers, the subsystem libraries with the umbrella target,
# the node program, the test child, the self-test driver, a CMake package (find_package(ZULTA)
# gives ZULTA::zulta) and a pkg-config file (zulta.pc).
include(CMakePackageConfigHelpers)

set(ZULTA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ZULTA)

install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/zulta DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(ZULTA_INSTALL_LIBS zulta)
foreach(layer IN LISTS ZULTA_LAYERS)
  list(APPEND ZULTA_INSTALL_LIBS zulta_${layer})
endforeach()
install(TARGETS ${ZULTA_INSTALL_LIBS} EXPORT ZULTATargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS MyrNode MyrTestChild ZULTATest RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(EXPORT ZULTATargets NAMESPACE ZULTA:: DESTINATION ${ZULTA_CMAKE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/ZULTAConfig.cmake.in
  ${CMAKE_BINARY_DIR}/ZULTAConfig.cmake INSTALL_DESTINATION ${ZULTA_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/ZULTAConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/ZULTAConfig.cmake ${CMAKE_BINARY_DIR}/ZULTAConfigVersion.cmake
  DESTINATION ${ZULTA_CMAKE_DIR})

# The libraries in link order, highest subsystem first.
set(ZULTA_PC_LIBS "-lzulta_runtime -lzulta_imaging -lzulta_shm -lzulta_messages -lzulta_foundation")
# The file finds its prefix from where it lies, so the tree may be installed
# under any prefix.
file(RELATIVE_PATH ZULTA_PC_UP /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
configure_file(${CMAKE_SOURCE_DIR}/cmake/zulta.pc.in ${CMAKE_BINARY_DIR}/zulta.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/zulta.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
