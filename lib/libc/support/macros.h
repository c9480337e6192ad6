// servdb support: what every file of the library marks alike. C library
// headers and compiler builtins only.
//
//   SERVDB_HIDDEN      an internal function or object: not exported by the
//                      shared library, nor by a program or module that links
//                      the archive.
//   SERVDB_ASSERT(c)   a precondition or invariant the code relies on, checked
//                      where the build defines SERVDB_ASSERTS (debug builds and
//                      the builds that run the tests); elsewhere it is not
//                      evaluated. A failed check writes the condition and
//                      its place to standard error and aborts.
#ifndef SERVDB_SUPPORT_MACROS_H
#define SERVDB_SUPPORT_MACROS_H

#define SERVDB_HIDDEN __attribute__((visibility("hidden")))

#ifdef SERVDB_ASSERTS
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace servdb::support {

[[noreturn]] inline void assert_failed(const char *what) {
  static const char kHead[] = "servdb: assertion failed: ";
  // Nothing is left to do about a write that fails: the process aborts.
  if (write(2, kHead, sizeof kHead - 1) >= 0 &&
      write(2, what, strlen(what)) >= 0)
    (void)!write(2, "\n", 1);
  abort();
}

}  // namespace servdb::support

#define SERVDB_ASSERT_STR_(x) #x
#define SERVDB_ASSERT_AT_(file, line, c) \
  file ":" SERVDB_ASSERT_STR_(line) ": " c
#define SERVDB_ASSERT(c)                 \
  (__builtin_expect(!!(c), 1)            \
       ? (void)0                         \
       : servdb::support::assert_failed( \
             SERVDB_ASSERT_AT_(__FILE__, __LINE__, #c)))
#else
#define SERVDB_ASSERT(c) ((void)sizeof(!(c)))
#endif

#endif  // SERVDB_SUPPORT_MACROS_H
