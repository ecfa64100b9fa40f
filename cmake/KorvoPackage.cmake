# korvo_package(<name> [SOURCES <file>...] [DEPS <target>...])
#
# Declares the library of one package. Headers sit beside their sources and are included by
# their path from the repository root ("streams/types/buffered.hpp"). A package without
# sources becomes an interface library.
function(korvo_package name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# korvo_package_tests(<package> [NAME <executable>] SOURCES <file>... [DEPS <target>...]
#                     [LABELS <label>...])
#
# Declares a GoogleTest executable for a package (default name <package>_tests) and registers
# each of its tests with CTest. The label "concurrency" marks tests that CI also runs under
# ThreadSanitizer.
function(korvo_package_tests package)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_NAME)
    set(ARG_NAME ${package}_tests)
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${package} ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${ARG_NAME}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
    PROPERTIES TIMEOUT 300)
  # The discovery splits a list-valued property into separate ones, so the labels are set by a
  # file of their own that CTest reads after the discovered tests exist.
  set(labels ${package} ${ARG_LABELS})
  set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}_labels.cmake")
  file(WRITE "${labels_file}"
    "if(${ARG_NAME}_TESTS)\n"
    "  set_tests_properties(\${${ARG_NAME}_TESTS} PROPERTIES LABELS \"${labels}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
endfunction()
