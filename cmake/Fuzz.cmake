# Fuzz targets whose corpus CTest replays.
#
# kestrova_fuzz_target(<target> SOURCE <entry.cpp> CORPUS <dir> LIBS <libs>...
#                      [INSTRUMENTED <srcs>...] [INSTRUMENTED_LIBS <libs>...])
# <entry.cpp> defines LLVMFuzzerTestOneInput. With KESTROVA_LIBFUZZER (clang, and
# not with ThreadSanitizer, which libFuzzer's sanitizers cannot join) the target
# is a libFuzzer program; the sources named by INSTRUMENTED are compiled into it so
# that the code under test, not only the entry point, carries the coverage
# instrumentation, and it links INSTRUMENTED_LIBS (what those sources need) in
# place of LIBS. Otherwise it is a plain program (cmake/fuzz/ReplayMain.cpp)
# that feeds the entry point every file of the folders named on its command
# line. Either way the test <target>_corpus replays <dir>, so the sanitizer
# builds check every file of it.
#
# With KESTROVA_FUZZ off (the presets build and replay the fuzz targets in the
# asan build only, where a bad input shows) the call adds nothing. The replay
# main is compiled once for all targets.
#
# A fuzzing run: configure a build folder with CC=clang CXX=clang++ and
# KESTROVA_LIBFUZZER=ON (no preset), build the target, then run it on a scratch
# copy of the corpus with -max_total_time=<seconds>. Inputs that once broke
# something are added to the corpus.
# KESTROVA_LIBFUZZER chooses the libFuzzer programs. It is off unless asked for:
# a plain build of any type, with either compiler, gets the corpus replays (the
# asan preset too, as a replay needs no coverage instrumentation and the
# instrumented copies of the sources would be compiled once more per target).
set(kestrova_libfuzzer_possible OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND NOT KESTROVA_TSAN)
  set(kestrova_libfuzzer_possible ON)
endif()
option(KESTROVA_LIBFUZZER "Build the fuzz targets as libFuzzer programs (clang, not with ThreadSanitizer)" OFF)
if(KESTROVA_LIBFUZZER AND NOT kestrova_libfuzzer_possible)
  message(FATAL_ERROR "KESTROVA_LIBFUZZER needs clang and no ThreadSanitizer")
endif()
if(KESTROVA_FUZZ AND NOT KESTROVA_LIBFUZZER)
  add_library(kestrova_fuzz_replay OBJECT ${CMAKE_CURRENT_LIST_DIR}/fuzz/ReplayMain.cpp)
endif()

function(kestrova_fuzz_target target)
  if(NOT KESTROVA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SOURCE;CORPUS" "LIBS;INSTRUMENTED;INSTRUMENTED_LIBS" ${ARGN})
  if(NOT ARG_SOURCE OR NOT ARG_CORPUS)
    message(FATAL_ERROR "kestrova_fuzz_target(${target}): SOURCE and CORPUS are required")
  endif()
  get_filename_component(corpus ${ARG_CORPUS} ABSOLUTE)
  if(KESTROVA_LIBFUZZER)
    add_executable(${target} ${ARG_SOURCE} ${ARG_INSTRUMENTED})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
    if(ARG_INSTRUMENTED)
      target_link_libraries(${target} PRIVATE ${ARG_INSTRUMENTED_LIBS})
    else()
      target_link_libraries(${target} PRIVATE ${ARG_LIBS})
    endif()
    # -runs=0 only replays the corpus.
    add_test(NAME ${target}_corpus COMMAND ${target} -runs=0 ${corpus})
  else()
    add_executable(${target} ${ARG_SOURCE})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PRIVATE kestrova_fuzz_replay ${ARG_LIBS})
    add_test(NAME ${target}_corpus COMMAND ${target} ${corpus})
  endif()
  set_tests_properties(${target}_corpus PROPERTIES TIMEOUT 300)
endfunction()
