# The runtime host's window: the sources that Brannock adds to its engine, and the window's
# test. Included from host/CMakeLists.txt before Brannock is defined.
find_package(Qt6 REQUIRED COMPONENTS Widgets)
find_package(Threads REQUIRED)

# The window's classes declare signals (Q_OBJECT); every target of this folder defined from
# here on gets moc.
set(CMAKE_AUTOMOC ON)

set(BRANNOCK_GUI_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/channel_columns.h
  ${CMAKE_CURRENT_LIST_DIR}/channel_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/channel_list.h
  ${CMAKE_CURRENT_LIST_DIR}/channel_tab_strip.cpp
  ${CMAKE_CURRENT_LIST_DIR}/channel_tab_strip.h
  ${CMAKE_CURRENT_LIST_DIR}/main_window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/main_window.h
  ${CMAKE_CURRENT_LIST_DIR}/painted_icons.cpp
  ${CMAKE_CURRENT_LIST_DIR}/painted_icons.h
  ${CMAKE_CURRENT_LIST_DIR}/qt_host_view.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qt_host_view.h
  ${CMAKE_CURRENT_LIST_DIR}/resource_dock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resource_dock.h
  ${CMAKE_CURRENT_LIST_DIR}/warning_box.cpp
  ${CMAKE_CURRENT_LIST_DIR}/warning_box.h
  ${CMAKE_CURRENT_LIST_DIR}/windowed_host.cpp
)

if(XVC_TESTS)
  find_package(Qt6 REQUIRED COMPONENTS Test)
  # The window with the host's engine, without main(): real widgets on the offscreen platform,
  # a real card (the simulated exchange) and the real threads.
  xvc_add_test(NAME brannock_gui_tests LABELS gui
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/tests/brannock_gui_tests.cpp
      ${CMAKE_CURRENT_LIST_DIR}/host_runtime.cpp
      ${CMAKE_CURRENT_LIST_DIR}/host_state.cpp
      ${CMAKE_CURRENT_LIST_DIR}/script_loader.cpp
      ${BRANNOCK_GUI_SOURCES}
    LIBS Halyard Tessel Lantern XvcWidgets XvcPlatform XvcHostMetrics Qt6::Widgets Qt6::Test Threads::Threads
    ENV QT_QPA_PLATFORM=offscreen)
  # The card driver and the function modules it loads by name read the test's clock.
  set_target_properties(brannock_gui_tests PROPERTIES ENABLE_EXPORTS ON)
  add_dependencies(brannock_gui_tests SimExchange Dovetail)
endif()
