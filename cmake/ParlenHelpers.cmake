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

# parlen_test(<target> DEPS <libs...> [ENV <VAR=value>...] [WRAPPER <script>]
#             [LABELS <labels>] [SHARDS <n>] [ISOLATE <gtest filter>] [SLOW <gtest filter>]
#             [SKIPPABLE <name> <gtest filter>] [EXCLUDE <gtest filter>])
# One executable per test folder. Its cases run in one process, in shuffled
# order (a case that leans on another's leftovers shows up), split into <n>
# CTest entries by GoogleTest's sharding so a large binary still runs in
# parallel. Cases that need a process of their own are named by ISOLATE (a
# GoogleTest filter, patterns separated by ':'): each becomes its own entry.
# Cases named by SLOW run as one more entry, "<target>:slow", labelled slow.
# Cases named by SKIPPABLE skip themselves (GTEST_SKIP, with the reason) where
# a tool they need is missing and scripts/setup-deps.sh could not install it:
# they run as one more entry, "<target>:<name>", which CTest counts as skipped
# when they skip. Cases named by EXCLUDE run in no entry.
# Labels: "desktop" for a binary that runs in a wrapper (X server, sound
# server, session bus, keyring), else "unit"; "network" and "slow" for the
# binaries listed in PARLEN_NETWORK_TESTS and PARLEN_SLOW_TESTS, or given by
# LABELS. A "unit" entry never carries "network" or "slow" as well.
# SHARDS, ISOLATE, SLOW and SKIPPABLE may also come from the variables
# PARLEN_TEST_SHARDS_<target>, PARLEN_TEST_ISOLATE_<target>,
# PARLEN_TEST_SLOW_<target> and PARLEN_TEST_SKIPPABLE_<target>
# (tests/CMakeLists.txt keeps them in one place).
function(parlen_test name)
  cmake_parse_arguments(A "" "WRAPPER;SHARDS;ISOLATE;SLOW;EXCLUDE" "DEPS;ENV;LABELS;SKIPPABLE" ${ARGN})
  _parlen_collect(srcs "${CMAKE_CURRENT_SOURCE_DIR}")
  add_executable(${name} ${srcs})
  if(PARLEN_UNITY_TESTS)
    # A test file mostly parses GoogleTest's and Qt's headers; compiling a
    # few files as one unit parses them once. Files that define helpers under
    # the same names as a neighbour are compiled on their own.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    foreach(src ${srcs})
      get_filename_component(file_name "${src}" NAME)
      if(file_name IN_LIST PARLEN_TEST_FILES_ON_THEIR_OWN)
        set_source_files_properties("${src}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
    # A fixture in an anonymous namespace is fine in a file of its own; in a
    # unit made of several files GCC takes the file for a header and warns.
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
  target_compile_options(${name} PRIVATE ${PARLEN_WARNINGS})
  # GoogleTest's printers for Qt's strings in every test file: a file that
  # lacked them would print a QString as bytes, and two files printing one
  # type differently would break the one-definition rule.
  target_compile_options(${name} PRIVATE "SHELL:-include ${PROJECT_SOURCE_DIR}/tests/support/QtPrinters.h")
  target_link_libraries(${name} PRIVATE ${A_DEPS} parlen_testsupport GTest::gmock)
  parlen_track_sources(${name})
  foreach(option SHARDS ISOLATE SLOW SKIPPABLE)
    if(NOT A_${option} AND DEFINED PARLEN_TEST_${option}_${name})
      set(A_${option} "${PARLEN_TEST_${option}_${name}}")
    endif()
  endforeach()
  if(NOT A_SHARDS)
    set(A_SHARDS 1)
  endif()

  set(labels ${A_LABELS})
  if(name IN_LIST PARLEN_NETWORK_TESTS)
    list(APPEND labels network)
  endif()
  if(name IN_LIST PARLEN_SLOW_TESTS)
    list(APPEND labels slow)
  endif()
  if(A_WRAPPER)
    list(APPEND labels desktop)
  elseif(NOT "network" IN_LIST labels AND NOT "slow" IN_LIST labels)
    list(APPEND labels unit)
  endif()
  list(REMOVE_DUPLICATES labels)
  if("unit" IN_LIST labels)
    set_property(GLOBAL APPEND PROPERTY PARLEN_UNIT_TEST_TARGETS ${name})
  endif()
  set(slow_labels ${labels} slow)
  list(REMOVE_ITEM slow_labels unit)
  list(REMOVE_DUPLICATES slow_labels)

  # The test main sets TZ=Europe/Prague, a UTF-8 locale and the offscreen platform.
  set(timeout 300)
  if(DEFINED PARLEN_TEST_TIMEOUT_FACTOR)
    math(EXPR timeout "${timeout} * ${PARLEN_TEST_TIMEOUT_FACTOR}")
  endif()

  set(command $<TARGET_FILE:${name}>)
  # Binaries inside a wrapper share one private service (keyring, X server,
  # session bus) across their cases, and some cases change it on purpose (a
  # locked keyring): they run in their written order.
  set(shuffle --gtest_shuffle)
  if(A_WRAPPER)
    set(shuffle "")
    # Tests that need a private service run inside the wrapper script that provides it.
    set(command "${A_WRAPPER}" $<TARGET_FILE:${name}>)
  endif()

  # Cases left out of the shared process.
  set(apart "")
  if(A_ISOLATE)
    list(APPEND apart "${A_ISOLATE}")
  endif()
  if(A_SLOW)
    list(APPEND apart "${A_SLOW}")
  endif()
  if(A_SKIPPABLE)
    list(GET A_SKIPPABLE 0 skippable_name)
    list(GET A_SKIPPABLE 1 skippable_filter)
    list(APPEND apart "${skippable_filter}")
  endif()
  set(excluded "")
  if(A_EXCLUDE)
    list(APPEND apart "${A_EXCLUDE}")
    set(excluded "-${A_EXCLUDE}")
  endif()
  string(JOIN ":" apart_filter ${apart})
  set(filter "")
  if(apart_filter)
    set(filter "--gtest_filter=-${apart_filter}")
  endif()

  if(A_ISOLATE)
    if(A_WRAPPER)
      message(FATAL_ERROR "parlen_test(${name}): ISOLATE needs a test that runs without a WRAPPER")
    endif()
    set(isolated_props TIMEOUT ${timeout} LABELS "${labels}")
    if(A_ENV)
      list(APPEND isolated_props ENVIRONMENT "${A_ENV}")
    endif()
    include(GoogleTest)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "${A_ISOLATE}"
                         TEST_PREFIX "${name}:" PROPERTIES ${isolated_props})
  endif()
  if(A_SLOW)
    # The long cases of a binary together, in one process: twice the time of an entry.
    math(EXPR slow_timeout "${timeout} * 2")
    add_test(NAME "${name}:slow" COMMAND ${command} ${shuffle} "--gtest_filter=${A_SLOW}${excluded}")
    set_tests_properties("${name}:slow" PROPERTIES TIMEOUT ${slow_timeout} LABELS "${slow_labels}")
    if(A_ENV)
      set_tests_properties("${name}:slow" PROPERTIES ENVIRONMENT "${A_ENV}")
    endif()
  endif()

  if(A_SKIPPABLE)
    set(test_name "${name}:${skippable_name}")
    add_test(NAME "${test_name}" COMMAND ${command} ${shuffle} "--gtest_filter=${skippable_filter}${excluded}")
    set_tests_properties("${test_name}" PROPERTIES TIMEOUT ${timeout} LABELS "${labels}"
                         SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
    if(A_ENV)
      set_tests_properties("${test_name}" PROPERTIES ENVIRONMENT "${A_ENV}")
    endif()
  endif()

  foreach(index RANGE 1 ${A_SHARDS})
    set(test_name ${name})
    set(env ${A_ENV})
    if(A_SHARDS GREATER 1)
      set(test_name "${name}/${index}")
      math(EXPR shard "${index} - 1")
      list(APPEND env GTEST_TOTAL_SHARDS=${A_SHARDS} GTEST_SHARD_INDEX=${shard})
    endif()
    add_test(NAME ${test_name} COMMAND ${command} ${shuffle} ${filter})
    set_tests_properties(${test_name} PROPERTIES TIMEOUT ${timeout} LABELS "${labels}")
    if(env)
      set_tests_properties(${test_name} PROPERTIES ENVIRONMENT "${env}")
    endif()
  endforeach()
endfunction()
