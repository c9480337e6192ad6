# i686 (32-bit) with clang, whose programs run as they are on an x86-64
# kernel: no emulator, for tests, test discovery and fuzzing alike. Debian's
# i686 cross packages (apt-get install g++-i686-linux-gnu) give the C
# library, libstdc++ and the loader, found only under /usr/i686-linux-gnu
# (and CMAKE_FIND_ROOT_PATH, e.g. a GoogleTest built with this file); clang's
# own i386 runtimes (libclang-rt-14-dev) the sanitizers and libFuzzer. The
# programs load that loader and those libraries, never the host's 32-bit
# ones, which may be of another build or not there at all.
# cmake -DCMAKE_TOOLCHAIN_FILE=this file.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET i686-linux-gnu)
set(CMAKE_CXX_COMPILER_TARGET i686-linux-gnu)
set(CMAKE_LIBRARY_ARCHITECTURE i686-linux-gnu)
list(APPEND CMAKE_FIND_ROOT_PATH /usr/i686-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# DT_RPATH, not DT_RUNPATH: it holds for the libraries' own needs too.
set(servdb_i686_root "-Wl,--disable-new-dtags,-rpath,/usr/i686-linux-gnu/lib")
set(CMAKE_EXE_LINKER_FLAGS_INIT
  "-Wl,--dynamic-linker=/usr/i686-linux-gnu/lib/ld-linux.so.2 ${servdb_i686_root}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${servdb_i686_root}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${servdb_i686_root}")
