# Configures, builds and runs tests/abi/consumer against an installed tree.
# MODE is pkg-config or cmake-package; the remaining -D values carry the
# parent build's compiler, flags, toolchain and emulator ('|'-separated).
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK_DIR})

set(_args -S ${SOURCE_DIR} -B ${WORK_DIR} -G ${GENERATOR}
  -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}
  -DCMAKE_C_COMPILER=${C_COMPILER}
  -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
  "-DCMAKE_C_FLAGS=${C_FLAGS}"
  "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}"
  -DTABULO_CONSUMER_MODE=${MODE}
  -DTABULO_EXPECTED_PREFIX=${PREFIX})
if(TOOLCHAIN)
  list(APPEND _args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()

# Point each route at the private prefix the way a user would: pkg-config by
# PKG_CONFIG_PATH, the CMake package by CMAKE_PREFIX_PATH.
file(GLOB_RECURSE _pc LIST_DIRECTORIES false ${PREFIX}/*/tabulo.pc)
file(GLOB_RECURSE _config LIST_DIRECTORIES false ${PREFIX}/*/tabuloConfig.cmake)
if(NOT _pc OR NOT _config)
  message(FATAL_ERROR "no tabulo.pc or tabuloConfig.cmake under ${PREFIX}; did abi_install run?")
endif()
if(MODE STREQUAL "pkg-config")
  get_filename_component(_pcdir ${_pc} DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} ${_pcdir})
  set(ENV{PKG_CONFIG_LIBDIR} ${_pcdir})
else()
  list(APPEND _args -DCMAKE_PREFIX_PATH=${PREFIX})
endif()

execute_process(COMMAND ${CMAKE_COMMAND} ${_args} RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "configuring the ${MODE} consumer failed (${_rc})")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR} RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "building the ${MODE} consumer failed (${_rc})")
endif()

string(REPLACE "|" ";" _emulator "${EMULATOR}")
execute_process(COMMAND ${_emulator} ${WORK_DIR}/tabulo_consumer RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "the ${MODE} consumer failed (${_rc})")
endif()
