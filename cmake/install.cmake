# What `cmake --install` puts in place and what `cpack` packs, in three
# components:
#   Runtime      the shared library (libKezLocalWriter.so.1) and the README
#   Development  the header, the CMake package, KezLocalWriter.pc and the
#                libKezLocalWriter.so link
#   kezctl       the operator's tool (its rule is in tools/kezctl)
# On Windows: KezLocalWriter.dll, its import library, its .def file and the
# header, packed as a zip.
include(CMakePackageConfigHelpers)

target_include_directories(KezLocalWriter INTERFACE
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS KezLocalWriter EXPORT KezLocalWriterTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT Runtime NAMELINK_COMPONENT Development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
install(FILES ${CMAKE_SOURCE_DIR}/include/KezLocalWriter.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)
install(FILES ${CMAKE_SOURCE_DIR}/README.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Runtime)

# The debug information stays in the build tree (18 of the library's 19 MB).
set(CPACK_STRIP_FILES ON)

if(WIN32)
  # What a Windows host's build needs beside the import library: the export
  # names for its own linker (lib /def: makes an MSVC import library).
  install(FILES ${CMAKE_SOURCE_DIR}/cmake/KezLocalWriter.def
    DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME KezLocalWriter-${PROJECT_VERSION}-win32)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  include(CPack)
  return()
endif()

# The CMake package: find_package(KezLocalWriter 1) gives the imported target
# KezLocalWriter::KezLocalWriter.  Its version file takes any 1.x and only a
# build of the same word size.
set(kez_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/KezLocalWriter)
install(EXPORT KezLocalWriterTargets NAMESPACE KezLocalWriter::
  DESTINATION ${kez_cmake_dir} COMPONENT Development)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/KezLocalWriterConfig.cmake.in
  ${CMAKE_BINARY_DIR}/KezLocalWriterConfig.cmake INSTALL_DESTINATION ${kez_cmake_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/KezLocalWriterConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/KezLocalWriterConfig.cmake
  ${CMAKE_BINARY_DIR}/KezLocalWriterConfigVersion.cmake
  DESTINATION ${kez_cmake_dir} COMPONENT Development)

# KezLocalWriter.pc finds its prefix from where it lies (${pcfiledir}), so
# the same file serves an install into any prefix and the packages.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(KEZ_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
  set(KEZ_PC_LIBDIR ${CMAKE_INSTALL_FULL_LIBDIR})
  set(KEZ_PC_INCLUDEDIR ${CMAKE_INSTALL_FULL_INCLUDEDIR})
else()
  file(RELATIVE_PATH pc_to_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
  string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
  set(KEZ_PC_PREFIX "\${pcfiledir}/${pc_to_prefix}")
  set(KEZ_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(KEZ_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/KezLocalWriter.pc.in
  ${CMAKE_BINARY_DIR}/KezLocalWriter.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/KezLocalWriter.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)

# Debian packages, one per component: libkezlocalwriter1, libkezlocalwriter-dev
# and kezctl.  dpkg-shlibdeps (dpkg-dev) writes the Depends lines of the
# binaries; the runtime package gets a shlibs file, so that packages built
# against it depend on it in turn, and scripts that run ldconfig.
set(KEZ_PACKAGE_CONTACT "KezLocalWriter developers <kezlocalwriter@localhost>"
  CACHE STRING "Maintainer of the Debian packages")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME KezLocalWriter)
set(CPACK_PACKAGE_CONTACT ${KEZ_PACKAGE_CONTACT})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL Runtime Development kezctl)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
endif()
set(kez_deb_version ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libkezlocalwriter${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# Each description: the synopsis line, then the text below it.
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "storage library of a network video recorder
libKezLocalWriter.so.${PROJECT_VERSION_MAJOR}, which a recording server loads to write its cameras'
streams into AVI and WAV files, keep their timelines and recycle old
recordings.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libkezlocalwriter-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
  "${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} (= ${kez_deb_version})")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "storage library of a network video recorder (development files)
The header KezLocalWriter.h, the CMake package (find_package(KezLocalWriter)),
KezLocalWriter.pc for pkg-config and the libKezLocalWriter.so link.")

set(CPACK_DEBIAN_KEZCTL_PACKAGE_NAME kezctl)
set(CPACK_DEBIAN_KEZCTL_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_KEZCTL_DESCRIPTION
  "operator's tool of the KezLocalWriter recorder storage
Shows the drives, storage groups and open files of a recorder, plans the
next recycle pass, summarises a day's timeline and repairs files left open.")

include(CPack)
