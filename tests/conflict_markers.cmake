# Fails when a tracked file holds the markers of an unresolved merge: a line
# that begins with seven '<' or seven '>' and a blank, and, in such a file,
# the lines of seven '=' between them. Reads the files git tracks, as they
# are in the working tree; outside a git checkout there is nothing to read.
if(NOT EXISTS "${ROOT}/.git")
  message("conflict markers: not a git checkout, nothing checked")
  return()
endif()
find_program(GIT git)
if(NOT GIT)
  message("conflict markers: no git program, nothing checked")
  return()
endif()

# Built from pieces, so that this file holds no marker itself.
string(REPEAT "<" 7 open)
string(REPEAT ">" 7 close)
string(REPEAT "=" 7 middle)
execute_process(
  COMMAND ${GIT} -C ${ROOT} grep -n -I -E "^(${open} |${close} |${middle}$)"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 1)
  message("conflict markers: none")
  return()
elseif(NOT rc EQUAL 0)
  message(FATAL_ERROR "conflict markers: git grep failed (${rc}): ${err}")
endif()

# A line of '=' alone is common text (a heading underline); it counts only
# in a file that has an opening or closing marker too.
string(REPLACE "\n" ";" lines "${out}")
set(files "")
foreach(line IN LISTS lines)
  if(line MATCHES "^(.*):[0-9]+:(${open} |${close} )")
    list(APPEND files "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES files)
set(report "")
foreach(line IN LISTS lines)
  if(line MATCHES "^(.*):[0-9]+:")
    list(FIND files "${CMAKE_MATCH_1}" found)
    if(NOT found EQUAL -1)
      string(APPEND report "  ${line}\n")
    endif()
  endif()
endforeach()
if(report STREQUAL "")
  message("conflict markers: none")
else()
  message(FATAL_ERROR "conflict markers: unresolved merge in tracked files (resolve them):\n${report}")
endif()
