# `cmake --install`: the shared library, the headers a host includes (under include/qxvannic,
# keeping the tree's relative paths), a CMake package (QXVannic::qxvannic) and qxvannic.pc.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Every header of the three source trees except the database codec's internals and the
# file walks' own listing helper, which no public header includes.
file(GLOB_RECURSE QXVANNIC_HEADERS RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/tavrin/*.h ${PROJECT_SOURCE_DIR}/platform/*.h ${PROJECT_SOURCE_DIR}/qxvannic/*.h)
list(FILTER QXVANNIC_HEADERS EXCLUDE REGEX
    "^qxvannic/db/(Aes128|CodecMd5|CodecVfs|DbCodec|DbCodecHooks|AttachStatement)\\.h$|^qxvannic/FileUtilsListing\\.h$")
set(QXVANNIC_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/qxvannic)
foreach(header ${QXVANNIC_HEADERS})
    get_filename_component(folder ${header} DIRECTORY)
    install(FILES ${header} DESTINATION ${QXVANNIC_INCLUDE_DIR}/${folder})
endforeach()

install(TARGETS qxvannic EXPORT QXVannicTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${QXVANNIC_INCLUDE_DIR})
set(QXVANNIC_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/QXVannic)
install(EXPORT QXVannicTargets NAMESPACE QXVannic:: DESTINATION ${QXVANNIC_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QXVannicConfig.cmake.in
    ${PROJECT_BINARY_DIR}/QXVannicConfig.cmake INSTALL_DESTINATION ${QXVANNIC_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QXVannicConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QXVannicConfig.cmake ${PROJECT_BINARY_DIR}/QXVannicConfigVersion.cmake
    DESTINATION ${QXVANNIC_CMAKE_DIR})

# The .pc file finds the prefix from its own place, so that `--install --prefix` may move it.
file(RELATIVE_PATH QXVANNIC_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
configure_file(${PROJECT_SOURCE_DIR}/cmake/qxvannic.pc.in ${PROJECT_BINARY_DIR}/qxvannic.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qxvannic.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
