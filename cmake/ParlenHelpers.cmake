# Shared build helpers. Every folder's library collects its own sources, so a
# new file needs no edit of a CMakeLists. A sub-folder with a CMakeLists of its
# own is left to that file.

set(PARLEN_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

function(_parlen_collect out dir)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.h" "${dir}/*.qrc")
  file(GLOB_RECURSE own_lists CONFIGURE_DEPENDS "${dir}/*/CMakeLists.txt")
  foreach(list ${own_lists})
    get_filename_component(sub "${list}" DIRECTORY)
    list(FILTER found EXCLUDE REGEX "^${sub}/")
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Qt's automatic moc with Ninja re-runs only when a file it already knows
# changes, so a header added to a globbed folder would never be moc'ed. When a
# target's source list changes, its moc step is made to run again.
function(parlen_track_sources target)
  get_target_property(srcs ${target} SOURCES)
  list(SORT srcs)
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_sources.txt")
  string(JOIN "\n" content ${srcs})
  set(old "")
  if(EXISTS "${list_file}")
    file(READ "${list_file}" old)
  endif()
  if(NOT old STREQUAL content)
    file(WRITE "${list_file}" "${content}")
    file(REMOVE "${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/timestamp")
  endif()
endfunction()

# parlen_library(<target> DEPS <libs...>)
function(parlen_library name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  _parlen_collect(srcs "${CMAKE_CURRENT_SOURCE_DIR}")
  list(FILTER srcs INCLUDE REGEX "\\.(cpp|h|qrc)$")
  set(has_cpp ${srcs})
  list(FILTER has_cpp INCLUDE REGEX "\\.cpp$")
  if(NOT has_cpp)
    # A folder whose subsystem is not built yet.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${name} INTERFACE ${A_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_compile_options(${name} PRIVATE ${PARLEN_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  parlen_track_sources(${name})
endfunction()

# parlen_test(<target> DEPS <libs...> [ENV <VAR=value>...] [WRAPPER <script>] [LABELS <labels>])
# One executable per test folder; each test case becomes its own CTest test.
function(parlen_test name)
  cmake_parse_arguments(A "" "WRAPPER" "DEPS;ENV;LABELS" ${ARGN})
  _parlen_collect(srcs "${CMAKE_CURRENT_SOURCE_DIR}")
  add_executable(${name} ${srcs})
  target_compile_options(${name} PRIVATE ${PARLEN_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} parlen_testsupport GTest::gmock)
  parlen_track_sources(${name})
  # The test main sets TZ=Europe/Prague, a UTF-8 locale and the offscreen platform.
  set(props TIMEOUT 300)
  if(A_ENV)
    list(APPEND props ENVIRONMENT "${A_ENV}")
  endif()
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  if(A_WRAPPER)
    # Tests that need a private service (D-Bus session, keyring, X server) run
    # as one CTest test inside the wrapper script that provides it.
    add_test(NAME ${name} COMMAND "${A_WRAPPER}" $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES ${props})
  else()
    include(GoogleTest)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  endif()
endfunction()
