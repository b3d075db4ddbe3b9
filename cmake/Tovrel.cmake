# Helpers shared by the folders' CMakeLists.

# tovrel_library(NAME DIR [LINKS ...]): a static library of every .cpp directly in DIR.
# Folders glob their sources so that adding a file does not mean editing a shared list.
function(tovrel_library name)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
  else()
    add_library(${name} INTERFACE)
  endif()
  get_target_property(_type ${name} TYPE)
  if(_type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_LINKS})
  else()
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_LINKS})
  endif()
endfunction()

# tovrel_tests(AREA): one GoogleTest binary per *Test.cpp in tests/AREA, labelled AREA, each linking
# the area's support/ files.
# Extra libraries to link come after LINKS.
function(tovrel_tests area)
  cmake_parse_arguments(ARG "" "" "LINKS;ENV" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Test.cpp)
  file(GLOB _support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/support/*.cpp)
  # The area's support files are compiled once, into ${area}_support, not once per test binary.
  set(_support_lib)
  if(_support)
    set(_support_lib ${area}_support)
    add_library(${_support_lib} STATIC ${_support})
    target_link_libraries(${_support_lib} PUBLIC ${ARG_LINKS} tovrel_testsupport GTest::gtest)
  endif()
  foreach(_t ${_tests})
    get_filename_component(_n ${_t} NAME_WE)
    set(_target ${area}_${_n})
    add_executable(${_target} ${_t})
    set_target_properties(${_target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_link_libraries(${_target} PRIVATE ${_support_lib} ${ARG_LINKS} tovrel_testsupport GTest::gtest GTest::gtest_main)
    add_test(NAME ${area}.${_n} COMMAND ${_target})
    set_tests_properties(${area}.${_n} PROPERTIES LABELS ${area} TIMEOUT 300
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TOVREL_BIN_DIR=${TOVREL_BIN_DIR};LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp;${ARG_ENV}")
  endforeach()
endfunction()
