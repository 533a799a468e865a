# Script mode: copy the objects of OBJECTS whose source base name is in NAMES
# to DEST/<name>.o. Both lists come separated by '|'.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" OBJECTS "${OBJECTS}")
string(REPLACE "|" ";" NAMES "${NAMES}")
file(MAKE_DIRECTORY "${DEST}")
foreach(obj IN LISTS OBJECTS)
  get_filename_component(file "${obj}" NAME)
  string(REGEX REPLACE "\\.(cpp|cc|cxx)\\.o$" "" base "${file}")
  if(base IN_LIST NAMES)
    file(COPY_FILE "${obj}" "${DEST}/${base}.o" ONLY_IF_DIFFERENT)
  endif()
endforeach()
