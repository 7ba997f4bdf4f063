# Interfaces that cross processes: Cap'n Proto schemas and their proxies and stubs.
#
# kestrova_com_interfaces(<target> SCHEMAS <x.capnp>... SOURCES <cpp>... [LIBS <deps>...])
# Compiles the schemas with capnp_generate_cpp and makes a static library of the
# generated code and the hand-written proxies and stubs (SOURCES) that links
# plat_com_remote. A schema lives beside the C++ header of its interfaces and
# imports the generic glue as "/platform/com/remote/Remoting.capnp"; generated
# headers are included by their path below the source tree
# ("platform/com/remote/Remoting.capnp.h").
#
# The generated Server classes have virtual functions and no virtual destructor,
# so the generated code and the stubs deriving from them build with
# -Wno-non-virtual-dtor.
find_package(CapnProto REQUIRED)

set(KESTROVA_CAPNP_OUT ${PROJECT_BINARY_DIR}/capnp)

# kestrova_capnp_generate(<sources var> <schemas>...): generated sources, with
# their folder on the include path of whoever adds them.
function(kestrova_capnp_generate out)
  set(CAPNPC_SRC_PREFIX ${PROJECT_SOURCE_DIR})
  set(CAPNPC_IMPORT_DIRS ${PROJECT_SOURCE_DIR})
  set(CAPNPC_OUTPUT_DIR ${KESTROVA_CAPNP_OUT})
  file(MAKE_DIRECTORY ${KESTROVA_CAPNP_OUT})
  capnp_generate_cpp(srcs hdrs ${ARGN})
  set_source_files_properties(${srcs} PROPERTIES COMPILE_OPTIONS "-Wno-non-virtual-dtor;-w")
  set(${out} ${srcs} ${hdrs} PARENT_SCOPE)
endfunction()

function(kestrova_com_interfaces target)
  cmake_parse_arguments(ARG "" "" "SCHEMAS;SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SCHEMAS)
    message(FATAL_ERROR "kestrova_com_interfaces(${target}): SCHEMAS is required")
  endif()
  kestrova_capnp_generate(generated ${ARG_SCHEMAS})
  add_library(${target} STATIC ${generated} ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${KESTROVA_CAPNP_OUT})
  target_compile_options(${target} PRIVATE -Wno-non-virtual-dtor)
  target_link_libraries(${target} PUBLIC plat_com_remote ${ARG_LIBS})
endfunction()
