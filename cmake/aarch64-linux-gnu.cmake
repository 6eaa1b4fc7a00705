# Cross build for 64-bit Arm with Debian's g++-aarch64-linux-gnu; programs run
# under qemu-user (CTest and gtest discovery use the emulator). The target
# level enables the CRC32 and PMULL/AES instructions the Arm kernels use.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_C_FLAGS_INIT "-march=armv8-a+crc+crypto")
set(CMAKE_CXX_FLAGS_INIT "-march=armv8-a+crc+crypto")

set(TABULO_AARCH64_SYSROOT /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH ${TABULO_AARCH64_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# expat and libcrypto come from Debian's arm64 multiarch packages
# (libexpat1-dev:arm64, libssl3:arm64), outside the cross sysroot. Their
# headers sit in /usr/include, which the cross compiler already searches.
set(TABULO_AARCH64_MULTIARCH /usr/lib/aarch64-linux-gnu)
set(EXPAT_LIBRARY ${TABULO_AARCH64_MULTIARCH}/libexpat.so CACHE FILEPATH "arm64 expat")
set(EXPAT_INCLUDE_DIR /usr/include CACHE PATH "expat headers")

# The emulated loader finds the multiarch libraries (libexpat.so.1, and
# libcrypto.so.3 for dlopen) through LD_LIBRARY_PATH, after the sysroot's own
# lib directory. The order matters: the multiarch packages bring a libc6:arm64
# of their own, and the loader (the sysroot's ld.so, found through -L) would
# otherwise take libc.so.6 and libgcc_s.so.1 from the multiarch directory and
# the host's ld.so.cache. An ld.so and a libc.so.6 of different builds
# disagree on the loader's private data; pthread_create then walks a stack
# cache list that never ends, and every test that starts a thread after an
# earlier one exited spins forever.
set(CMAKE_CROSSCOMPILING_EMULATOR
    qemu-aarch64;-L;${TABULO_AARCH64_SYSROOT};-E;LD_LIBRARY_PATH=${TABULO_AARCH64_SYSROOT}/lib:${TABULO_AARCH64_MULTIARCH})
