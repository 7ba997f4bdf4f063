# kestrova_duktape(<target>)
# Debian's duktape-dev amalgamation as a static library of our own, compiled as C++
# with its warnings off. Debian's libduktape.so is never linked: it is built without
# the execution-timeout hook and unwinds errors with longjmp, which skips the
# destructors of the C++ frames between a throw and its catch.
#
# The configuration is derived from the package's duk_config.h with three options
# turned on: the interrupt counter and the execution-timeout check (the hook an
# engine uses to stop a running script) and C++ exceptions for error unwinding. The
# timeout check calls KestrovaDuktapeTimeoutCheck(heap udata), which the engine
# defines. The interpreter polls it every 4096 instructions instead of every 256 Ki,
# so a script that runs out of memory and catches the failure is stopped before it
# has retried the failing allocation (each retry runs the collector ten times)
# tens of thousands of times. A file without the lines changed here stops the
# configure step, so a changed package never builds silently without the hook.
set(KESTROVA_DUKTAPE_DIR /usr/share/duktape CACHE PATH "Folder of the duktape-dev amalgamation")

function(kestrova_duktape target)
  set(src ${KESTROVA_DUKTAPE_DIR})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/duktape)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src}/duktape.c ${src}/duk_config.h)
  foreach(f duktape.c duktape.h duk_config.h)
    if(NOT EXISTS ${src}/${f})
      message(FATAL_ERROR "Duktape: ${src}/${f} is missing (install duktape-dev)")
    endif()
  endforeach()
  file(READ ${src}/duk_config.h config)
  file(READ ${src}/duktape.c source)
  # Each edit replaces one whole line that must be there.
  macro(duktape_edit var file from to)
    string(FIND "${${var}}" "${from}\n" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "Duktape: ${src}/${file} has no line '${from}' to change")
    endif()
    string(REPLACE "${from}\n" "${to}\n" ${var} "${${var}}")
  endmacro()
  duktape_edit(config duk_config.h "#undef DUK_USE_INTERRUPT_COUNTER" "#define DUK_USE_INTERRUPT_COUNTER")
  duktape_edit(config duk_config.h "#undef DUK_USE_EXEC_TIMEOUT_CHECK"
               "#define DUK_USE_EXEC_TIMEOUT_CHECK(udata) KestrovaDuktapeTimeoutCheck(udata)")
  duktape_edit(config duk_config.h "#undef DUK_USE_CPP_EXCEPTIONS" "#define DUK_USE_CPP_EXCEPTIONS")
  duktape_edit(config duk_config.h "/* __OVERRIDE_DEFINES__ */"
               "/* __OVERRIDE_DEFINES__ */\nint KestrovaDuktapeTimeoutCheck(void *udata);")
  # The compiler's nesting limit is what keeps a deeply nested script from
  # overflowing the native stack. AddressSanitizer's red zones make clang's
  # compiler frames several times larger, and 2500 levels then overflow 8 MiB.
  set(reclimit 2500)
  if(KESTROVA_SANITIZE)
    set(reclimit 1000)
  endif()
  duktape_edit(config duk_config.h "#define DUK_USE_COMPILER_RECLIMIT 2500"
               "#define DUK_USE_COMPILER_RECLIMIT ${reclimit}")
  duktape_edit(source duktape.c "#define DUK_HTHREAD_INTCTR_DEFAULT (256L * 1024L)"
               "#define DUK_HTHREAD_INTCTR_DEFAULT 4096L")
  file(WRITE ${out}/duk_config.h.new "${config}")
  configure_file(${out}/duk_config.h.new ${out}/duk_config.h COPYONLY)
  configure_file(${src}/duktape.h ${out}/duktape.h COPYONLY)
  file(WRITE ${out}/duktape.c.new "${source}")
  configure_file(${out}/duktape.c.new ${out}/duktape.c COPYONLY)

  add_library(${target} STATIC ${out}/duktape.c)
  set_source_files_properties(${out}/duktape.c PROPERTIES LANGUAGE CXX)
  target_compile_options(${target} PRIVATE -w)
  target_include_directories(${target} SYSTEM PUBLIC ${out})
endfunction()
