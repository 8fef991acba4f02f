# The library's rooms stand on floors, and an include runs only downwards:
# a file of vok/ may include a file of its own room, of a room on a floor
# below its own, or of the interface (vok/vok.h, vok/vok_layout.h), and
# nothing else of vok/. The interface includes nothing of vok/.
#
#   top      vok/state.h, vok/state.cpp: the state record made of the parts
#   readers  listing and lookup, playback, file information
#   engine   engine start, file start and stop, GOP writer, recovery, zone usage
#   maint    format, partition table, identity check, configuration slots
#   chain    stream state and T_Edata, the GOP cursor, the position search
#   regions  zones and their bounds, block index, list region
#   records  the on-card records and the zone layout
#   card     card backends, card lock, sector I/O
#   base     waiting and wall-clock time
#
cmake_minimum_required(VERSION 3.25)

# Scans SOURCE_DIR/vok (default: the tree this script lies in) and prints
# every include that runs up or sideways, then "includes that run up: N".
# Fails when N is not 0 or a folder of vok/ is not in the table.
#   usage: cmake [-DSOURCE_DIR=DIR] -P include_layers.cmake
cmake_minimum_required(VERSION 3.25)

set(floors base card records regions chain maint engine readers top)
set(interface vok.h vok_layout.h)

if(NOT SOURCE_DIR)
  set(SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/..")
endif()
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)

# The room of a path below vok/ (card/io.h -> card, state.h -> top,
# vok.h -> interface); "" for a folder the table does not name.
function(room_of rel out)
  if(rel MATCHES "^([^/]+)/")
    set(room "${CMAKE_MATCH_1}")
    list(FIND floors "${room}" at)
    if(at LESS 0 OR room STREQUAL "top")
      set(room "")
    endif()
  elseif(rel IN_LIST interface)
    set(room interface)
  else()
    set(room top)
  endif()
  set(${out} "${room}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}/vok"
     "${SOURCE_DIR}/vok/*.h" "${SOURCE_DIR}/vok/*.cpp")
list(SORT sources)
if(NOT sources)
  message(FATAL_ERROR "include layers: no sources under ${SOURCE_DIR}/vok")
endif()

set(up 0)
set(unknown 0)
foreach(rel IN LISTS sources)
  room_of("${rel}" room)
  if(room STREQUAL "")
    message("vok/${rel}: its folder is not in the table of floors")
    math(EXPR unknown "${unknown} + 1")
    continue()
  endif()
  list(FIND floors "${room}" floor)
  file(STRINGS "${SOURCE_DIR}/vok/${rel}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"vok/")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "\"vok/([^\"]+)\"")
      continue()
    endif()
    set(target "${CMAKE_MATCH_1}")
    room_of("${target}" target_room)
    list(FIND floors "${target_room}" target_floor)
    if(target_room STREQUAL "interface")
      set(ok TRUE)
    elseif(room STREQUAL "interface")
      set(ok FALSE)
    elseif(target_room STREQUAL room)
      set(ok TRUE)
    elseif(target_floor GREATER_EQUAL 0 AND target_floor LESS floor)
      set(ok TRUE)
    else()
      set(ok FALSE)
    endif()
    if(NOT ok)
      if(target_room STREQUAL "")
        set(target_room "a folder not in the table")
      endif()
      message("vok/${rel} includes vok/${target}: ${room} may not include ${target_room}")
      math(EXPR up "${up} + 1")
    endif()
  endforeach()
endforeach()

message("includes that run up: ${up}")
if(up GREATER 0 OR unknown GREATER 0)
  message(FATAL_ERROR "include layers: ${up} includes run up, ${unknown} files outside the table")
endif()
