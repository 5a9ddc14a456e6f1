# Helpers shared by every folder of the tree.

# xvc_add_test(NAME name LABELS l1 [l2] SOURCES s... LIBS l... [ENV k=v...])
# One GoogleTest executable whose cases CTest lists one by one (its main fails a run that
# selects no test, so a stale or mistyped filter does not pass). Every test runs with
# its own XDG_RUNTIME_DIR so lock files and Qt never meet those of a user session.
function(xvc_add_test)
  cmake_parse_arguments(T "" "NAME" "LABELS;SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE GTest::gtest xvc_gtest_main ${T_LIBS})
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_compile_definitions(${T_NAME} PRIVATE
    XVC_SOURCE_DIR="${PROJECT_SOURCE_DIR}" XVC_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
  gtest_discover_tests(${T_NAME}
    PROPERTIES LABELS "${T_LABELS}" ENVIRONMENT "${T_ENV}"
    DISCOVERY_TIMEOUT 60)
endfunction()
