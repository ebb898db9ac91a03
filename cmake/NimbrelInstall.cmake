# Installation: headers, both libraries, a CMake package (find_package(nimbrel CONFIG)) and a
# pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS ${NIMBREL_LIBRARIES} EXPORT nimbrelTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/nimbrel DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT nimbrelTargets NAMESPACE nimbrel::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/nimbrel)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/nimbrelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/nimbrelConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/nimbrel)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/nimbrelConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/nimbrelConfig.cmake
  ${PROJECT_BINARY_DIR}/nimbrelConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/nimbrel)
configure_file(${PROJECT_SOURCE_DIR}/cmake/nimbrel.pc.in ${PROJECT_BINARY_DIR}/nimbrel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/nimbrel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
