# Installs the CMake package so that find_package(mediastack) works from another project.
include(CMakePackageConfigHelpers)
install(EXPORT mediastackTargets NAMESPACE mediastack::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/mediastack)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/mediastackConfig.cmake.in
  ${PROJECT_BINARY_DIR}/mediastackConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/mediastack)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/mediastackConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/mediastackConfig.cmake ${PROJECT_BINARY_DIR}/mediastackConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/mediastack)
