# Writes the program's export list from the window module's dynamic symbols:
# the C++ names the module calls in the program (undefined there) or that
# both define (inline functions, template statics, type information), so the
# module binds to the program's one copy as before. Everything else stays
# out of the program's dynamic symbol table, which the dynamic loader
# searches first for every symbol of every library it loads. C names are
# never exported: the module reaches the program through C++ only, and its
# C names (GLib, GTK, libc) must reach those libraries, never the program's
# forwarders of the libraries it opens on first use (core/lazy_library.hpp).
#   cmake -DNM=<nm> -DMODULE=<module.so> -DOUT=<list> -P window_exports.cmake
execute_process(COMMAND ${NM} -D --format=posix ${MODULE}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "window_exports: ${NM} could not read ${MODULE}")
endif()
string(REPLACE "\n" ";" lines "${symbols}")
set(names "")
foreach(line IN LISTS lines)
  # "name type [value size]"; versioned references read name@VERSION.
  if(line MATCHES "^(_Z[A-Za-z0-9_.$]+)(@[^ ]*)? ")
    list(APPEND names "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES names)
list(SORT names)
list(JOIN names ";\n  " body)
set(text "{\n  ${body};\n};\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE ${OUT} "${text}")
endif()
