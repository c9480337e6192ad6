# aarch64: 64-bit, little-endian, arm64. cmake -DCMAKE_TOOLCHAIN_FILE=this file.
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
servdb_debian_cross(aarch64-linux-gnu aarch64 qemu-aarch64)
