# The installed system: programs in bin, every library and module in a private folder of lib,
# shipped files in share/xvc, the host's service unit under lib/systemd/system; and the
# Debian package of all that.
#
# The programs find their libraries through RPATH and their modules and shipped files through
# the folders beside their own (platform/app_dir, platform/module_loader), so an installed tree
# works wherever its prefix lies, without environment variables.

set(XVC_PROGRAMS Brannock Larkspur Wicket xvcc xvctest agentq)
# Linked libraries and the modules loaded by name (function modules, card drivers) alike.
set(XVC_LIBRARIES Quiver Tessel Sextant Halyard Pumice Rookery Lantern
                  Dovetail Gavotte SimExchange Trellis Warbler Herald)

foreach(target ${XVC_PROGRAMS} ${XVC_LIBRARIES})
  if(NOT TARGET ${target})
    message(FATAL_ERROR "install: no target ${target}")
  endif()
endforeach()

# The libraries find each other in their own folder.
set_target_properties(${XVC_LIBRARIES} PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS ${XVC_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS ${XVC_LIBRARIES}
  LIBRARY DESTINATION ${XVC_INSTALL_MODULEDIR}
  RUNTIME DESTINATION ${XVC_INSTALL_MODULEDIR})

# The headless host as a system service. The unit names the host by its installed path, which
# is known only when installing (cpack installs under /usr, cmake --install wherever --prefix
# says), so it is written then.
set(XVC_UNIT_TEMPLATE ${PROJECT_SOURCE_DIR}/packaging/brannock.service.in)
set(XVC_UNIT_FILE ${CMAKE_BINARY_DIR}/packaging/brannock.service)
install(CODE "
  file(READ \"${XVC_UNIT_TEMPLATE}\" unit)
  string(REPLACE \"@BINDIR@\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\" unit \"\${unit}\")
  file(WRITE \"${XVC_UNIT_FILE}\" \"\${unit}\")
  file(INSTALL \"${XVC_UNIT_FILE}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
")
install(FILES ${PROJECT_SOURCE_DIR}/packaging/xvc.sysusers
  DESTINATION lib/sysusers.d RENAME xvc.conf)

# ---- Debian package -----------------------------------------------------------------------
set(CPACK_PACKAGE_NAME xvc)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "XVC developers <dev@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "IVR platform: script engine, runtime host, studio and virtual telephone")
set(CPACK_PACKAGE_DESCRIPTION
  "Call flows written as .xvc scripts run once per telephone channel in the runtime host\n\
Brannock (with a window, or headless as the service brannock.service). The studio Larkspur\n\
edits, compiles, simulates and debugs scripts; Wicket is a virtual telephone for the sound-card\n\
driver, xvcc a script checker, agentq an agent-queue simulator.")
# The unit is written with the prefix the package installs under, so CPack installs with that
# prefix into a staging DESTDIR.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries the programs and modules link come from dpkg-shlibdeps. What it cannot
# see: the ODBC drivers are loaded by the driver manager from the connection texts scripts name
# (SQLite for the examples, PostgreSQL for servers), and the Chinese texts of the windows need a
# CJK font. The prompts are made when building, so espeak-ng and sox are not needed at run time.
find_program(XVC_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(XVC_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  message(STATUS "dpkg-shlibdeps not found: the package will not list its libraries")
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libsqliteodbc, fonts-noto-cjk")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "odbc-postgresql")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Debug information stays in the build tree; the package carries stripped files.
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
include(CPack)
