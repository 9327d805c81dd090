# Install rules: the programs, and the host SDK as a CMake package
# (`find_package(orvex)`, target `orvex::sdk`) and a pkg-config file
# (`orvex-sdk`). Failures show at configure time (a library the SDK links
# that is not exported) or at install time.
#
# Every program installs itself with one line beside its add_executable:
#   orvex_install_program(orvex-agent)
#
# The web server looks for its browser assets and its workers in its own
# directory, so it, every orvex-web-* program and the assets install together
# into one directory of their own (ORVEX_WEB_INSTALL_DIR), as they sit
# together in build/web/.

set(ORVEX_WEB_INSTALL_DIR ${CMAKE_INSTALL_LIBEXECDIR}/orvex-web)

function(orvex_install_program target)
  if(target MATCHES "^orvex-web-")
    install(TARGETS ${target} RUNTIME DESTINATION ${ORVEX_WEB_INSTALL_DIR})
  else()
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endfunction()

set(ORVEX_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/orvex)

# The SDK's static library needs orvex-common's objects, so both are
# installed and exported; linking orvex::sdk brings orvex::common and the
# system libraries (OpenSSL, libzip, threads) with it.
function(orvex_install_sdk)
  if(NOT TARGET orvex-sdk)
    return()
  endif()
  set_target_properties(orvex-sdk PROPERTIES EXPORT_NAME sdk)
  set_target_properties(orvex-common PROPERTIES EXPORT_NAME common)
  install(TARGETS orvex-sdk orvex-common EXPORT orvexTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/sdk/include/ ${CMAKE_SOURCE_DIR}/common/include/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(EXPORT orvexTargets NAMESPACE orvex:: DESTINATION ${ORVEX_CMAKE_PACKAGE_DIR})

  include(CMakePackageConfigHelpers)
  configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/orvexConfig.cmake.in
    ${CMAKE_BINARY_DIR}/cmake/orvexConfig.cmake
    INSTALL_DESTINATION ${ORVEX_CMAKE_PACKAGE_DIR})
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/orvexConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/cmake/orvexConfig.cmake ${CMAKE_BINARY_DIR}/cmake/orvexConfigVersion.cmake
    DESTINATION ${ORVEX_CMAKE_PACKAGE_DIR})

  # The .pc file finds the prefix from its own place, so an install with
  # `cmake --install --prefix` elsewhere stays usable.
  set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  if(IS_ABSOLUTE ${pc_dir})
    set(ORVEX_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
  else()
    file(RELATIVE_PATH up /root/${pc_dir} /root)
    string(REGEX REPLACE "/$" "" up ${up})
    set(ORVEX_PC_PREFIX "\${pcfiledir}/${up}")
  endif()
  configure_file(${CMAKE_SOURCE_DIR}/cmake/orvex-sdk.pc.in ${CMAKE_BINARY_DIR}/cmake/orvex-sdk.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/cmake/orvex-sdk.pc DESTINATION ${pc_dir})
endfunction()
