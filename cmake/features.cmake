# Reads the feature list (src/app/features.cpp): one KELVO_FEATURE(...) row
# per feature, on one line each. Used by the build, by tests/CMakeLists.txt
# and by the layer check (cmake -P), so there is one parser for the one list.
#
# kelvo_read_features(<file>) sets, in the caller's scope:
#   KELVO_FEATURE_NAMES            the features in row order
#   KELVO_FEATURE_<name>_USES      the features it builds on
#   KELVO_FEATURE_<name>_LINKS     the other libraries it links
# A malformed row, a repeated name, or a use of a feature that is not on an
# earlier row stops with an error naming the row.
function(kelvo_read_features file)
  file(STRINGS "${file}" rows REGEX "^[ \t]*KELVO_FEATURE\\(")
  set(names "")
  set(row_re "^[ \t]*KELVO_FEATURE\\(([a-z][a-z0-9_]*), *([^,]+), *([^,]+), *([^,]+), *([^,]+), *\"([^\"]*)\", *\"([^\"]*)\"\\)[ \t]*$")
  foreach(row IN LISTS rows)
    if(NOT row MATCHES "${row_re}")
      message(FATAL_ERROR "${file}: this feature row cannot be read: ${row}")
    endif()
    set(name "${CMAKE_MATCH_1}")
    set(uses_text "${CMAKE_MATCH_6}")
    set(links_text "${CMAKE_MATCH_7}")
    if(name IN_LIST names)
      message(FATAL_ERROR "${file}: the feature ${name} has two rows")
    endif()
    separate_arguments(uses UNIX_COMMAND "${uses_text}")
    separate_arguments(links UNIX_COMMAND "${links_text}")
    foreach(use IN LISTS uses)
      if(NOT use IN_LIST names)
        message(FATAL_ERROR "${file}: ${name} builds on ${use}, which is not a feature on an earlier row")
      endif()
    endforeach()
    list(APPEND names "${name}")
    set(KELVO_FEATURE_${name}_USES "${uses}" PARENT_SCOPE)
    set(KELVO_FEATURE_${name}_LINKS "${links}" PARENT_SCOPE)
  endforeach()
  set(KELVO_FEATURE_NAMES "${names}" PARENT_SCOPE)
endfunction()
