# The installed system: programs in bin, every library and module in a private folder of lib,
# shipped files in share/xvc.
#
# The programs find their libraries through RPATH and their modules and shipped files through
# the folders beside their own (platform/app_dir, platform/module_loader), so an installed tree
# works wherever its prefix lies, without environment variables.

set(XVC_PROGRAMS Brannock Larkspur Wicket xvcc agentq)
# Linked libraries and the modules loaded by name (function modules, card drivers) alike.
set(XVC_LIBRARIES Quiver Tessel Sextant Halyard Pumice Rookery Lantern
                  Dovetail Gavotte SimExchange Trellis)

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
