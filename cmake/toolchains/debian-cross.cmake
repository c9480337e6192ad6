# Shared by the Debian cross toolchain files: servdb_debian_cross(<triplet>
# <processor> <qemu>) compiles with Debian's <triplet>-gcc and -g++ (apt-get
# install g++-<triplet>), finds libraries, headers and packages only under
# /usr/<triplet> (and CMAKE_FIND_ROOT_PATH, e.g. a GoogleTest built for the
# target), and runs the target's programs (tests, test discovery) under
# qemu-user (apt-get install qemu-user) with the target's loader and
# libraries from /usr/<triplet>. A program that starts another target
# program needs binfmt_misc to reach qemu: .ci/cross/binfmt-ns.sh.
macro(servdb_debian_cross triplet processor qemu)
  set(CMAKE_SYSTEM_NAME Linux)
  set(CMAKE_SYSTEM_PROCESSOR ${processor})
  set(CMAKE_C_COMPILER ${triplet}-gcc)
  set(CMAKE_CXX_COMPILER ${triplet}-g++)
  set(CMAKE_LIBRARY_ARCHITECTURE ${triplet})
  list(APPEND CMAKE_FIND_ROOT_PATH /usr/${triplet})
  set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
  find_program(SERVDB_QEMU ${qemu})
  if(SERVDB_QEMU)
    # The target's libraries before any that the host's loader cache names
    # (Debian's libc6-i386 is the host's 32-bit C library, of another build
    # than the i686 cross loader).
    set(CMAKE_CROSSCOMPILING_EMULATOR ${SERVDB_QEMU} -L /usr/${triplet}
      -E LD_LIBRARY_PATH=/usr/${triplet}/lib)
  endif()
endmacro()
