# Helpers shared by every folder.

# kestrova_library(<target> [DIR <dir>] [EXCLUDE <regex>] [LIBS <deps>...])
# A static library made of every .cpp below <dir> (default: the calling folder),
# leaving out tests/, tools/, testsupport/ and fuzz/ folders and any path that
# matches <regex> (a sub-folder that is a library of its own). New files join
# the build without editing lists. With KESTROVA_UNITY_BUILD the files are
# compiled in batches: a file whose file-local (anonymous-namespace or static)
# names clash with another's gets SKIP_UNITY_BUILD_INCLUSION in its folder's
# CMakeLists.txt, or a name of its own.
function(kestrova_library target)
  cmake_parse_arguments(ARG "" "DIR;EXCLUDE" "LIBS" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/tests/|/tools/|/testsupport/|/fuzz/")
  if(ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  add_library(${target} STATIC ${srcs})
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${KESTROVA_UNITY_BUILD})
  target_link_libraries(${target} PUBLIC ${ARG_LIBS})
endfunction()

# A sanitizer build registers each test program with CTest as one test that runs
# all its cases in one process (or a few, SHARDS below): a process of those builds
# costs up to half a CPU-second to start, and a program's cases are written to run
# in any order after one another. The plain build keeps one CTest test per case (a
# failure named by its case, a case run alone with -R).
option(KESTROVA_TESTS_PER_PROGRAM "One CTest test per test program, not per test case" OFF)

# With clang, a precompiled GoogleTest/GoogleMock header saves more parsing than it
# costs to load (with GCC it did not); the test programs share one, made once. It
# comes before a test file's own includes, so only the GCC builds show a test file
# that forgot to include GoogleTest itself.
option(KESTROVA_TEST_PCH "Test programs share one precompiled GoogleTest/GoogleMock header" OFF)
# kestrova_pch(<target> <headers>...): an object library that only makes a
# precompiled header, for other targets to reuse (REUSE_FROM). Clang refuses a
# header made without -pthread (which the GTK programs' flags bring) for a file
# compiled with it, so the header and every target reusing it get -pthread.
function(kestrova_pch target)
  file(WRITE ${CMAKE_BINARY_DIR}/${target}.cpp "")
  add_library(${target} OBJECT ${CMAKE_BINARY_DIR}/${target}.cpp)
  target_precompile_headers(${target} PRIVATE ${ARGN})
  target_compile_options(${target} PRIVATE -pthread)
endfunction()

if(KESTROVA_TEST_PCH)
  kestrova_pch(kestrova_test_pch <gtest/gtest.h> <gmock/gmock.h>)
  target_link_libraries(kestrova_test_pch PRIVATE GTest::gtest GTest::gmock)
  # Compiled as the programs' own files are: clang refuses a header made as PIC.
  set_target_properties(kestrova_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(kestrova_test_pch PRIVATE -fPIE)
endif()

# kestrova_tests(<target> [DIR <dir>] [LIBS <deps>...] [LOCKS <resources>...]
#                [LOCKED <filter>] [SHARDS <n>])
# One GoogleTest program from every *_test.cpp in <dir> (default: tests/ of the
# calling folder), registered with CTest test by test (program by program with
# KESTROVA_TESTS_PER_PROGRAM: the CTest test is then named <target>, and a test
# that leaves process-wide state behind breaks the ones after it). Its main is
# the project's (common/testsupport/main/): the process set-up every program
# makes first.
# SHARDS splits a long program of the per-program builds into <n> CTest tests,
# <target>.<i>of<n>, each running every n-th of its cases (GoogleTest's own
# sharding, whose variables the main keeps from the processes a case starts), so
# that CTest runs them side by side.
# A folder has one test program, never one per file: each program links the
# whole stack below it. With KESTROVA_UNITY_BUILD its files are compiled in
# batches too (GoogleTest and GoogleMock cost about three CPU-seconds of parsing
# per compiler run, more than most test files themselves), so test files of one
# folder share one file-scope namespace: a helper in an anonymous namespace gets
# a name of its own (PowerFixture, not Fixture), or the file a
# SKIP_UNITY_BUILD_INCLUSION in the folder's CMakeLists.txt, e.g.
#   kestrova_tests(kqx_foo_tests LIBS kqx_foo common_testsupport)
#   set_source_files_properties(tests/Odd_test.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
#
# LOCKS names resources that the program's tests must not share with another
# test while they run (CTest's RESOURCE_LOCK), e.g. "simapp"; with LOCKED, only the
# cases of that GoogleTest filter hold them (in the per-program builds as one CTest
# test of their own, <target>.locked), the others run beside anything. A state
# root's programs see only its own processes where they can read the others'
# environment (platform/identity's process table), which keeps the service's
# protected-application search to its own test's simapp; the "simapp" lock keeps
# the cases that start simapp apart from one another for what the table cannot
# tell: another user's processes, seen by a program not running as root (a
# session's agent, run as its user, sees a simapp that another test runs as root
# as its own machine's, and would run its save script on it), and processes ended
# but not yet reaped.
function(kestrova_tests target)
  cmake_parse_arguments(ARG "" "DIR;LOCKED;SHARDS" "LIBS;LOCKS" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${target} ${srcs})
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${KESTROVA_UNITY_BUILD})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} kestrova_testmain)
  if(KESTROVA_TEST_PCH)
    target_precompile_headers(${target} REUSE_FROM kestrova_test_pch)
    target_compile_options(${target} PRIVATE -pthread)
  endif()
  # The cases that hold the locks, and the filter of those that do not.
  set(unlocked_filter "")
  if(ARG_LOCKS AND ARG_LOCKED)
    set(unlocked_filter "-${ARG_LOCKED}")
  endif()
  if(KESTROVA_TESTS_PER_PROGRAM)
    # Only a hang is caught: a program's end-to-end cases follow the programs'
    # clocks (on a test root's short minute) one after another, longer under a
    # sanitizer on a loaded machine.
    if(ARG_LOCKS AND ARG_LOCKED)
      add_test(NAME ${target}.locked COMMAND ${target} --gtest_filter=${ARG_LOCKED}
               WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
      set_tests_properties(${target}.locked PROPERTIES TIMEOUT 3000 RESOURCE_LOCK "${ARG_LOCKS}")
    endif()
    set(command ${target})
    if(unlocked_filter)
      list(APPEND command --gtest_filter=${unlocked_filter})
    endif()
    # Without LOCKED the locks hold the whole program.
    set(properties TIMEOUT 3000)
    if(ARG_LOCKS AND NOT ARG_LOCKED)
      list(APPEND properties RESOURCE_LOCK "${ARG_LOCKS}")
    endif()
    if(ARG_SHARDS)
      math(EXPR last "${ARG_SHARDS} - 1")
      foreach(shard RANGE ${last})
        set(name ${target}.${shard}of${ARG_SHARDS})
        add_test(NAME ${name} COMMAND ${command} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
        set_tests_properties(${name} PROPERTIES ${properties}
          ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${shard}")
      endforeach()
    else()
      add_test(NAME ${target} COMMAND ${command} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
      set_tests_properties(${target} PROPERTIES ${properties})
    endif()
  elseif(ARG_LOCKS AND ARG_LOCKED)
    # A case that follows the programs' clocks takes up to about a minute (on a
    # test root's short minute); the time-out only catches a hang.
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 120 TEST_FILTER "${ARG_LOCKED}"
                         PROPERTIES TIMEOUT 900 RESOURCE_LOCK "${ARG_LOCKS}")
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 120 TEST_FILTER "${unlocked_filter}" PROPERTIES TIMEOUT 900)
  elseif(ARG_LOCKS)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 900 RESOURCE_LOCK "${ARG_LOCKS}")
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 900)
  endif()
endfunction()

# kestrova_platform_library(<target> [LIBS <deps>...])
# A platform facility: a kestrova_library that the foundation library links
# automatically (platform/ is added first).
function(kestrova_platform_library target)
  kestrova_library(${target} ${ARGN})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY KESTROVA_PLATFORM_LIBS ${target})
endfunction()

# kestrova_service_library(<target> [LIBS <deps>...])
# An area of the service (a sub-folder of kestrovaqx/); the service program links it.
function(kestrova_service_library target)
  kestrova_library(${target} ${ARGN})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY KESTROVA_SERVICE_LIBS ${target})
endfunction()

# A shared library that other processes load at run time, as a DLL is loaded:
# built into <build>/bin, hidden visibility, only what its version script names
# exported, and the static libraries it links kept inside it.
function(kestrova_loadable_library target map)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin
    LINK_DEPENDS ${map})
  target_link_options(${target} PRIVATE "LINKER:--version-script=${map}" "LINKER:--exclude-libs,ALL")
endfunction()

# With clang, one precompiled header of the standard library headers that nearly
# every file includes saves more parsing than it costs to load (about half of a
# library batch's compile time went to those headers). Every static library of
# C++ sources reuses it; kestrova_precompile_libraries() runs once, after every
# folder is added. It comes before a file's own includes, so only the GCC builds
# show a file that forgot to include a standard header itself.
option(KESTROVA_LIB_PCH "Static libraries share one precompiled header of standard headers" OFF)
set(KESTROVA_LIB_PCH_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <functional>
  <map> <memory> <mutex> <optional> <set> <sstream> <stdexcept> <string> <string_view>
  <system_error> <thread> <unordered_map> <utility> <vector>)

function(kestrova_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    kestrova_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(kestrova_precompile_libraries)
  if(NOT KESTROVA_LIB_PCH)
    return()
  endif()
  kestrova_pch(kestrova_lib_pch ${KESTROVA_LIB_PCH_HEADERS})
  kestrova_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(visibility ${target} CXX_VISIBILITY_PRESET)
    if(NOT type STREQUAL "STATIC_LIBRARY" OR visibility)
      continue()
    endif()
    # A library with hidden symbols, C sources (duktape) or generated schema
    # code keeps its own flags.
    get_target_property(srcs ${target} SOURCES)
    list(FILTER srcs INCLUDE REGEX "\\.(c|c\\+\\+)$|\\.capnp\\.")
    if(srcs)
      continue()
    endif()
    target_precompile_headers(${target} REUSE_FROM kestrova_lib_pch)
    target_compile_options(${target} PRIVATE -pthread)
  endforeach()
endfunction()
