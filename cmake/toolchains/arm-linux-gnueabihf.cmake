# armhf: 32-bit, little-endian, ARMv7 with hardware floating point.
# cmake -DCMAKE_TOOLCHAIN_FILE=this file.
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
servdb_debian_cross(arm-linux-gnueabihf arm qemu-arm)
