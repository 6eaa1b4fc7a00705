# Installs libtabulo.so, the public header, a pkg-config file and a CMake
# package (find_package(tabulo) -> tabulo::tabulo). Only the shared library
# and tabulo.h are part of the installed surface: the engine objects, tests,
# fuzzers and benchmarks never are.
include(CMakePackageConfigHelpers)

set(TABULO_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/tabulo CACHE STRING
  "Where the tabulo CMake package is installed, relative to the prefix")
set(TABULO_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig CACHE STRING
  "Where tabulo.pc is installed, relative to the prefix")

install(TARGETS tabulo EXPORT tabuloTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/tabulo/tabulo.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tabulo)

install(EXPORT tabuloTargets NAMESPACE tabulo::
  FILE tabuloTargets.cmake DESTINATION ${TABULO_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tabuloConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tabuloConfig.cmake
  INSTALL_DESTINATION ${TABULO_INSTALL_CMAKEDIR})
# The SONAME changes with the ABI version, so only the same major is compatible.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tabuloConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tabuloConfig.cmake ${PROJECT_BINARY_DIR}/tabuloConfigVersion.cmake
  DESTINATION ${TABULO_INSTALL_CMAKEDIR})

# The .pc file locates the prefix from its own directory, so a tree installed
# with `cmake --install --prefix DIR` (or moved afterwards) stays usable.
if(IS_ABSOLUTE "${TABULO_INSTALL_PKGCONFIGDIR}")
  set(TABULO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _pc_up "/prefix/${TABULO_INSTALL_PKGCONFIGDIR}" "/prefix")
  string(REGEX REPLACE "/$" "" _pc_up "${_pc_up}")
  set(TABULO_PC_PREFIX "\${pcfiledir}/${_pc_up}")
endif()
foreach(_kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_kind}}")
    set(TABULO_PC_${_kind} "${CMAKE_INSTALL_${_kind}}")
  else()
    set(TABULO_PC_${_kind} "\${prefix}/${CMAKE_INSTALL_${_kind}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/tabulo.pc.in ${PROJECT_BINARY_DIR}/tabulo.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tabulo.pc DESTINATION ${TABULO_INSTALL_PKGCONFIGDIR})
