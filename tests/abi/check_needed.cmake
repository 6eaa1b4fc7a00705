# cmake -DREADELF=readelf -DLIBRARY=libtabulo.so -P check_needed.cmake
# Fails when libtabulo.so records a dependency beyond the C/C++ runtimes, expat
# (the encryption descriptor), zlib (the writer's Optimal and SmallestSize
# levels) and, in sanitizer builds, the sanitizer runtime. libcrypto in
# particular must never be NEEDED: it is loaded at run time, only for
# encrypted packages.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${READELF} -d --wide ${LIBRARY}
  OUTPUT_VARIABLE _out ERROR_VARIABLE _err RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${READELF} -d ${LIBRARY} failed (${_rc}): ${_err}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]+\\]" _entries "${_out}")
set(_bad "")
set(_seen "")
foreach(_e IN LISTS _entries)
  string(REGEX REPLACE "^.*\\[([^]]+)\\]$" "\\1" _lib "${_e}")
  list(APPEND _seen ${_lib})
  if(NOT _lib MATCHES "^(libc|libm|libdl|libpthread|librt|libstdc\\+\\+|libgcc_s|libexpat|libz|ld-linux[-a-z0-9_]*|libasan|libubsan|libtsan|liblsan)\\.so")
    list(APPEND _bad ${_lib})
  endif()
endforeach()
if(_seen MATCHES "libcrypto|libssl")
  message(FATAL_ERROR "${LIBRARY} links OpenSSL (${_seen}); libcrypto must be loaded at run time")
endif()
if(_bad)
  message(FATAL_ERROR "${LIBRARY} depends on libraries outside the C/C++ runtimes and zlib: ${_bad} (all: ${_seen})")
endif()
message(STATUS "${LIBRARY} needs: ${_seen}")
