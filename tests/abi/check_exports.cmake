# cmake -DNM=nm -DREADELF=readelf -DLIBRARY=libtabulo.so -P check_exports.cmake
# Fails when the dynamic symbol table defines anything but tb_* and the symbols
# the linker itself adds, or when a named version node exists.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE _out ERROR_VARIABLE _err RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${NM} -D --defined-only ${LIBRARY} failed (${_rc}): ${_err}")
endif()
string(REPLACE "\n" ";" _lines "${_out}")
set(_bad "")
set(_count 0)
foreach(_line IN LISTS _lines)
  if(_line STREQUAL "")
    continue()
  endif()
  # "<address> <type> <name>"; the name is the last field.
  string(REGEX REPLACE "^.* " "" _name "${_line}")
  if(_name MATCHES "@")
    list(APPEND _bad "${_line} (versioned symbol)")
  elseif(_name MATCHES "^tb_[A-Za-z0-9_]+$")
    math(EXPR _count "${_count} + 1")
  elseif(NOT _name MATCHES "^(_init|_fini|_edata|_end|__bss_start)$")
    list(APPEND _bad "${_line}")
  endif()
endforeach()
if(_bad)
  list(JOIN _bad "\n  " _list)
  message(FATAL_ERROR "${LIBRARY} exports symbols outside the C ABI:\n  ${_list}")
endif()
if(_count EQUAL 0)
  message(FATAL_ERROR "${LIBRARY} exports no tb_* symbol; nm output:\n${_out}")
endif()

# An anonymous version script leaves no version definition section; a named
# node would add one (and an absolute symbol of the node's name).
execute_process(COMMAND ${READELF} -V --wide ${LIBRARY}
  OUTPUT_VARIABLE _ver RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${READELF} -V ${LIBRARY} failed (${_rc})")
endif()
if(_ver MATCHES "Version definition section")
  message(FATAL_ERROR "${LIBRARY} defines a symbol version node:\n${_ver}")
endif()
message(STATUS "${LIBRARY}: ${_count} tb_* exports, nothing else")
