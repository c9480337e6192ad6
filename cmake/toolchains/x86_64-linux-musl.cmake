# x86-64 with musl: cmake -DCMAKE_TOOLCHAIN_FILE=this file
# -DSERVDB_BUILD_TESTS=OFF (apt-get install musl-tools). musl-gcc, the gcc
# driver on musl's headers and libraries, compiles both languages: the
# library's C++ needs no C++ standard library, and the gcc driver links none.
# Without a C++ standard library for musl the command and the tests are not
# built, nor is the name-service module (it needs glibc's <nss.h>); configure
# says so. The programs run natively.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER musl-gcc)
set(CMAKE_CXX_COMPILER musl-gcc)
# Nothing of the host's glibc world (its GoogleTest, its libraries) is found.
set(CMAKE_FIND_ROOT_PATH /usr/lib/x86_64-linux-musl)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
