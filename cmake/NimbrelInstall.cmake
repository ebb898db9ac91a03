# Installation: headers, both libraries, a CMake package (find_package(nimbrel CONFIG)) and a
# pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS ${NIMBREL_LIBRARIES} EXPORT nimbrelTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/nimbrel DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_BINARY_DIR}/include/nimbrel/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/nimbrel)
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

# The pkg-config file finds the prefix from its own place (${pcfiledir}), so an installed tree
# can be moved or installed with `cmake --install --prefix` and still be right.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(NIMBREL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(NIMBREL_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(NIMBREL_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  # From <prefix>/<libdir>/pkgconfig back up to <prefix>: one ".." per component.
  set(NIMBREL_PC_PREFIX "\${pcfiledir}")
  string(REPLACE "/" ";" libdirParts "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  foreach(part IN LISTS libdirParts)
    if(NOT part STREQUAL "" AND NOT part STREQUAL ".")
      string(APPEND NIMBREL_PC_PREFIX "/..")
    endif()
  endforeach()
  set(NIMBREL_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(NIMBREL_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
# What a static link needs besides libnimbrel.a: the system's libraries, or where they are
# linked in (cmake/NimbrelBundledDeps.cmake) their archives, installed in <libdir>/nimbrel/, and
# the system libraries those need.
if(NIMBREL_BUNDLED_DEPS)
  install(FILES ${NIMBREL_BUNDLED_ARCHIVES} DESTINATION ${CMAKE_INSTALL_LIBDIR}/nimbrel)
  set(NIMBREL_PC_REQUIRES "")
  set(NIMBREL_PC_DEPENDENCIES "")
  foreach(archive IN LISTS NIMBREL_BUNDLED_ARCHIVES)
    get_filename_component(name ${archive} NAME)
    string(APPEND NIMBREL_PC_DEPENDENCIES "\${libdir}/nimbrel/${name} ")
  endforeach()
  foreach(lib IN LISTS NIMBREL_BUNDLED_SYSTEM_LIBS)
    string(APPEND NIMBREL_PC_DEPENDENCIES "-l${lib} ")
  endforeach()
  string(APPEND NIMBREL_PC_DEPENDENCIES "-lstdc++ -lm -pthread")
else()
  set(NIMBREL_PC_REQUIRES sqlite3)
  set(NIMBREL_PC_DEPENDENCIES "-lcurl -lutf8proc -lboost_json -lboost_url -lstdc++ -lm -pthread")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/nimbrel.pc.in ${PROJECT_BINARY_DIR}/nimbrel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/nimbrel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
configure_file(${PROJECT_SOURCE_DIR}/cmake/nimbrel-static.pc.in ${PROJECT_BINARY_DIR}/nimbrel-static.pc
  @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/nimbrel-static.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Windows: the C functions' export list, from which MSVC's lib tool makes an import library.
if(WIN32 AND TARGET nimbrel_shared)
  install(FILES ${PROJECT_BINARY_DIR}/nimbrel.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
