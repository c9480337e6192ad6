# powerpc: 32-bit, big-endian. cmake -DCMAKE_TOOLCHAIN_FILE=this file.
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
servdb_debian_cross(powerpc-linux-gnu powerpc qemu-ppc)
