# The layer check: no source under src/ includes a layer above its own.
#
#   core  <-  platform  <-  features  <-  app  <-  shell
#
# A feature (a row of src/app/features.cpp) may include core, platform, its
# own headers and those of the features its row builds on (and what they
# build on); it never includes app, shell, or a feature it does not build on.
# Files directly in src/ (main.cpp) may include anything. A folder under src/
# with sources that is neither a layer nor a row of the feature list is an
# error too: every feature is on the list.
#
#   cmake -DKELVO_SRC=<folder> -P check_layers.cmake
#
# Prints every offending include and fails when there is one.
cmake_minimum_required(VERSION 3.25)
if(NOT KELVO_SRC)
  message(FATAL_ERROR "usage: cmake -DKELVO_SRC=<src folder> -P check_layers.cmake")
endif()
get_filename_component(KELVO_SRC "${KELVO_SRC}" ABSOLUTE)
include(${CMAKE_CURRENT_LIST_DIR}/features.cmake)
kelvo_read_features(${KELVO_SRC}/app/features.cpp)

# What each feature may include from other features: its uses, and theirs
# (rows only build on earlier rows, so one pass in row order is enough).
foreach(feature IN LISTS KELVO_FEATURE_NAMES)
  set(reach "")
  foreach(use IN LISTS KELVO_FEATURE_${feature}_USES)
    list(APPEND reach ${use} ${reach_${use}})
  endforeach()
  list(REMOVE_DUPLICATES reach)
  set(reach_${feature} "${reach}")
endforeach()

# The layer of a folder under src/: 0 core, 1 platform, 2 a feature, 3 app,
# 4 shell; empty when it is none of them.
function(layer_of folder out)
  if(folder STREQUAL "core")
    set(${out} 0 PARENT_SCOPE)
  elseif(folder STREQUAL "platform")
    set(${out} 1 PARENT_SCOPE)
  elseif(folder IN_LIST KELVO_FEATURE_NAMES)
    set(${out} 2 PARENT_SCOPE)
  elseif(folder STREQUAL "app")
    set(${out} 3 PARENT_SCOPE)
  elseif(folder STREQUAL "shell")
    set(${out} 4 PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

set(source_globs *.hpp *.cpp *.h *.cc *.inc)
set(problems "")

file(GLOB folders RELATIVE ${KELVO_SRC} ${KELVO_SRC}/*)
list(SORT folders)
foreach(folder IN LISTS folders)
  if(NOT IS_DIRECTORY ${KELVO_SRC}/${folder})
    continue()
  endif()
  layer_of(${folder} layer)
  if(layer STREQUAL "")
    set(globs "")
    foreach(g IN LISTS source_globs)
      list(APPEND globs ${KELVO_SRC}/${folder}/${g})
    endforeach()
    file(GLOB_RECURSE stray ${globs})
    if(stray)
      list(APPEND problems "src/${folder} holds sources but is neither core, platform, app, shell nor a row of the feature list (src/app/features.cpp)")
    endif()
  endif()
endforeach()

set(globs "")
foreach(g IN LISTS source_globs)
  list(APPEND globs ${KELVO_SRC}/${g})
endforeach()
file(GLOB_RECURSE files RELATIVE ${KELVO_SRC} ${globs})
list(SORT files)
foreach(file IN LISTS files)
  if(NOT file MATCHES "^([^/]+)/")
    continue()  # src/main.cpp and its kind sit above every layer
  endif()
  set(from "${CMAKE_MATCH_1}")
  layer_of(${from} from_layer)
  if(from_layer STREQUAL "")
    continue()  # reported above
  endif()
  file(STRINGS ${KELVO_SRC}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
  foreach(line IN LISTS includes)
    if(NOT line MATCHES "\"(([^\"/]+)/[^\"]*)\"")
      continue()
    endif()
    set(header "${CMAKE_MATCH_1}")
    set(to "${CMAKE_MATCH_2}")
    layer_of(${to} to_layer)
    if(to_layer STREQUAL "" OR to STREQUAL from)
      continue()  # not a folder of src/, or the folder's own header
    endif()
    set(why "")
    if(to_layer GREATER from_layer)
      set(why "${from} is below ${to}")
    elseif(from_layer EQUAL 2 AND to_layer EQUAL 2 AND NOT to IN_LIST reach_${from})
      set(uses "${KELVO_FEATURE_${from}_USES}")
      if(uses STREQUAL "")
        set(uses "nothing")
      endif()
      string(REPLACE ";" ", " uses "${uses}")
      set(why "the feature ${from} does not build on ${to} (its row builds on ${uses})")
    endif()
    if(why)
      list(APPEND problems "src/${file} includes \"${header}\": ${why}")
    endif()
  endforeach()
endforeach()

if(problems)
  list(LENGTH problems n)
  string(REPLACE ";" "\n  " text "${problems}")
  message(FATAL_ERROR "Layer check: ${n} problem(s) with the layers (core <- platform <- features <- app <- shell):\n  ${text}")
endif()
list(LENGTH files n)
message(STATUS "Layer check: ${n} files, every include points down or along the feature list.")
