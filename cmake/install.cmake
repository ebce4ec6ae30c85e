include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS phonalis EXPORT phonalisTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/phonalis DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT phonalisTargets NAMESPACE phonalis::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/phonalis)
configure_package_config_file(cmake/phonalisConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/phonalisConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/phonalis)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/phonalisConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/phonalisConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/phonalisConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/phonalis)
