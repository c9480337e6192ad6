# i686: 32-bit, little-endian. cmake -DCMAKE_TOOLCHAIN_FILE=this file.
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
servdb_debian_cross(i686-linux-gnu i686 qemu-i386)
