# Compiled-in string tables.
#
# kestrova_string_table(<target> NAME <Module> SOURCE <file.strings> [PROGRAM])
# Generates, at build time, a C++ source holding the table of <file.strings>
# (UTF-8 lines "id<TAB>text", see platform/nls/StringTableText.h) and a header
# "<Module>Strings.h" declaring `plat::ModuleHandle KestrovaStrings_<Module>()`,
# and adds both to <target>. With PROGRAM the table also becomes the program's own
# module (plat::GetProgramModule), which the culture helper uses by default.
# Satellites (data files of the same form) lie in a folder named by the LCID
# beside the program: for German (Germany) a library's is
# "<program folder>/1031/<Module>.strings", the program's own
# "<program folder>/1031/<program file name>.strings".
function(kestrova_string_table target)
  cmake_parse_arguments(ARG "PROGRAM" "NAME;SOURCE" "" ${ARGN})
  if(NOT ARG_NAME OR NOT ARG_SOURCE)
    message(FATAL_ERROR "kestrova_string_table(${target}): NAME and SOURCE are required")
  endif()
  get_filename_component(source ${ARG_SOURCE} ABSOLUTE)
  set(outdir ${CMAKE_CURRENT_BINARY_DIR}/stringtables/${target})
  set(cpp ${outdir}/${ARG_NAME}Strings.cpp)
  set(header ${outdir}/${ARG_NAME}Strings.h)
  if(ARG_PROGRAM)
    set(program 1)
  else()
    set(program 0)
  endif()
  file(MAKE_DIRECTORY ${outdir})
  add_custom_command(
    OUTPUT ${cpp} ${header}
    COMMAND kestrova_strgen ${source} ${cpp} ${header} ${ARG_NAME} ${program}
    DEPENDS kestrova_strgen ${source}
    COMMENT "Generating string table ${ARG_NAME} from ${ARG_SOURCE}"
    VERBATIM)
  target_sources(${target} PRIVATE ${cpp} ${header})
  target_include_directories(${target} PUBLIC ${outdir})
  target_link_libraries(${target} PUBLIC plat_nls)
endfunction()
