# s390x: 64-bit, big-endian. cmake -DCMAKE_TOOLCHAIN_FILE=this file.
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
servdb_debian_cross(s390x-linux-gnu s390x qemu-s390x)
