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

# The group of its own that the application is installed set-group-ID to (scripts/setup.sh makes it).
set(TOVREL_APPLICATION_GROUP "tovrel" CACHE STRING "Group the application is installed set-group-ID to")

# tovrel_install_as_application(TARGET): TARGET plays the application and is installed as it is
# (cmake/InstallAsApplication.cmake), after each link and at each build, so that a build made before
# the group existed is installed by the next one.
function(tovrel_install_as_application target)
  set(_install ${CMAKE_COMMAND} -DFILE=$<TARGET_FILE:${target}> -DGROUP=${TOVREL_APPLICATION_GROUP}
      -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/InstallAsApplication.cmake)
  add_custom_command(TARGET ${target} POST_BUILD COMMAND ${_install} VERBATIM)
  add_custom_target(${target}_installed ALL COMMAND ${_install} DEPENDS ${target} VERBATIM)
endfunction()

# tovrel_tests(AREA): one GoogleTest binary per *Test.cpp in tests/AREA, labelled AREA, each linking
# the area's support/ files. A binary whose file carries the application's identity record
# (TOVREL_CODE_IDENTITY) plays the application and is installed as it is.
# Extra libraries to link come after LINKS.
#
# The binaries' main (tests/common/TestMain.cpp, in tovrel_testsupport) tells ctest by its exit
# status alone whether a run passed, failed, or skipped every case it ran (77, SKIP_RETURN_CODE). Each
# test file is a dependency of the configuration, so that renaming a suite remakes its entries.
#
# The ending of a test suite's name says what its cases need, and gives them a ctest entry of their
# own, so that an entry either runs all of its cases or skips all of them:
#   ...AsRoot          the case cannot run without root (the simulated launchd runs as root, the
#                      stand-in pmset refuses everyone else, a file is given to another user). It
#                      skips, saying why, as an ordinary user: entry <area>.<Binary>.asRoot, shown by
#                      ctest as "Not Run (Skipped)" then.
# The other suites of the binary keep the entry <area>.<Binary>. Each test has a simulated Mac of its
# own, and with it the helper daemon's socket (in that Mac's /var/run), so no entry waits for another.
function(tovrel_tests area)
  cmake_parse_arguments(ARG "" "" "LINKS;ENV" ${ARGN})
  # Found from this file rather than from the project, for the small project that tests this set-up.
  set(_lsanSuppressions ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../tests/lsan.supp)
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
    target_link_libraries(${_target} PRIVATE ${_support_lib} ${ARG_LINKS} tovrel_testsupport GTest::gtest)
    file(STRINGS ${_t} _identity REGEX "^TOVREL_CODE_IDENTITY\\(")
    if(_identity)
      tovrel_install_as_application(${_target})
    endif()

    # The kinds of suite the file declares (see above).
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_t})
    file(STRINGS ${_t} _declarations REGEX "^TEST(_F|_P)?\\(")
    set(_kinds)
    foreach(_d ${_declarations})
      if(_d MATCHES "^TEST(_F|_P)?\\(([A-Za-z0-9_]+),")
        set(_suite ${CMAKE_MATCH_2})
        if(_suite MATCHES "AsRoot$")
          list(APPEND _kinds asRoot)
        else()
          list(APPEND _kinds plain)
        endif()
      endif()
    endforeach()
    list(REMOVE_DUPLICATES _kinds)
    list(LENGTH _kinds _kindCount)
    if(_kindCount EQUAL 0)
      # A file that declares no suite this can read still gets an entry, which fails: it runs nothing.
      set(_kinds plain)
    endif()

    foreach(_kind ${_kinds})
      set(_args)
      if(_kind STREQUAL "plain")
        set(_name ${area}.${_n})
        if(_kindCount GREATER 1)
          set(_args "--gtest_filter=-*AsRoot.*")
        endif()
      else()
        set(_name ${area}.${_n}.${_kind})
        set(_args "--gtest_filter=*AsRoot.*")
      endif()
      add_test(NAME ${_name} COMMAND ${_target} ${_args})
      set_tests_properties(${_name} PROPERTIES LABELS ${area} TIMEOUT 300 SKIP_RETURN_CODE 77
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TOVREL_BIN_DIR=${TOVREL_BIN_DIR};LSAN_OPTIONS=suppressions=${_lsanSuppressions};${ARG_ENV}")
    endforeach()
  endforeach()
endfunction()
