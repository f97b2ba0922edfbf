# Fails when a file of the library includes a header of a subsystem that stands at its
# own level or above it, so that includes go one way only:
#   transcoder -> extension -> output -> segments, audio -> encoder -> decoder -> support
# Headers outside these folders (binding/, vandrel/, the libraries') are not judged.
# Usage: cmake -DSOURCE_DIR=<the library's src folder> -P IncludeDirection.cmake
if(NOT IS_DIRECTORY "${SOURCE_DIR}")
  message(FATAL_ERROR "SOURCE_DIR is not a folder: '${SOURCE_DIR}'")
endif()

set(_level_support 0)
set(_level_decoder 1)
set(_level_encoder 2)
set(_level_audio 3)
set(_level_segments 3)
set(_level_output 4)
set(_level_extension 5)
set(_level_transcoder 6)

file(GLOB_RECURSE _files RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.h" "${SOURCE_DIR}/*.cpp")
list(SORT _files)
set(_judged 0)
set(_wrong "")
foreach(_file IN LISTS _files)
  string(REGEX MATCH "^[a-z]+" _from "${_file}")
  if(NOT DEFINED _level_${_from})
    continue()
  endif()
  math(EXPR _judged "${_judged} + 1")
  file(STRINGS "${SOURCE_DIR}/${_file}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[a-z]+/")
  foreach(_line IN LISTS _lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([a-z]+)/.*" "\\1" _to "${_line}")
    if(_to STREQUAL _from OR NOT DEFINED _level_${_to})
      continue()
    endif()
    if(NOT _level_${_to} LESS _level_${_from})
      list(APPEND _wrong "${_file}: ${_line}")
    endif()
  endforeach()
endforeach()

# A pattern that matched nothing would pass every tree.
if(_judged LESS 20)
  message(FATAL_ERROR "only ${_judged} files judged under ${SOURCE_DIR}")
endif()
if(_wrong)
  list(JOIN _wrong "\n  " _text)
  message(FATAL_ERROR "includes against the direction of the library's subsystems:\n  ${_text}")
endif()
message(STATUS "${_judged} files: every include goes one way")
