// servdb: the public names of the C calls.
//
// Each public call is defined under its underscored name (`_getservbyname_r`)
// and may be given its public name (`getservbyname_r`) as a weak alias.
// SERVDB_ENTRY makes both: it heads the definition,
//
//   SERVDB_ENTRY(getservbyname_r)
//   struct servent *_getservbyname_r(const char *name, const char *proto,
//                                    struct servent *sp,
//                                    struct servent_data *sd) {
//     ...
//   }
//
// which it makes `extern "C"`, and where the alias is given it declares
// getservbyname_r its alias, of the type netdb.h declares _getservbyname_r
// with. Only a name of servdb_names.def, the list of the exported names,
// compiles.
//
// The public names are spelled like other C libraries' calls with other
// signatures. Where the system's C library has a call of that spelling, the
// installed libraries must not define the name at all: a program linking
// servdb would reach servdb's call from its own call of the system's (and,
// linked with -flto, the reverse). SERVDB_UNPREFIXED_<name>, 1 or 0, says
// whether the alias is given; cmake/netdb_config.cmake sets it for each name
// of the list for the installed libraries' objects, from the same check that
// configures <servdb/netdb.h>, so that the header declares a name exactly
// where the library defines it. Unset, the alias is given: servdb built as
// part of a C library, and the objects that servdb's own command and tests
// link.
//
// Where an alias is given, it is hidden in every object that is linked into
// a program or module (the static archive, the command, the tests, the
// name-service module): a program keeps it to itself and never exports it,
// whatever its link line. The underscored names keep their default
// visibility. The shared library's objects are compiled with
// SERVDB_EXPORT_ALIASES: there the aliases are exported, with the version
// node that configure makes of the list.
#ifndef SERVDB_ALIAS_H
#define SERVDB_ALIAS_H

#include "support/macros.h"

// One constant per public name of the list, for SERVDB_ENTRY to name.
namespace servdb::public_names {
#define SERVDB_PUBLIC_NAME(name) inline constexpr bool name = true;
#define SERVDB_EXPORTED_NAME(name)
#include "net/servdb_names.def"
#undef SERVDB_EXPORTED_NAME
#undef SERVDB_PUBLIC_NAME
}  // namespace servdb::public_names

#define SERVDB_ENTRY(name)                                                 \
  static_assert(servdb::public_names::name, "listed in servdb_names.def"); \
  SERVDB_ENTRY_ALIAS_(SERVDB_UNPREFIXED_##name, name)                      \
  extern "C"

// SERVDB_UNPREFIXED_<name> expanded first: 0, 1, or its own name when unset.
// SERVDB_ALIAS_OFF_0 alone expands to two arguments, so that the second of
// the probe's is 0 for 0 and 1 for anything else.
#define SERVDB_ENTRY_ALIAS_(on, name) SERVDB_ENTRY_OFF_(on, name)
#define SERVDB_ENTRY_OFF_(on, name) \
  SERVDB_ENTRY_PROBE_(SERVDB_ALIAS_OFF_##on, name)
#define SERVDB_ALIAS_OFF_0 ~, 0
#define SERVDB_ENTRY_PROBE_(probe, name) \
  SERVDB_ENTRY_PICK_(SERVDB_ALIAS_SECOND_(probe, 1, ~), name)
#define SERVDB_ALIAS_SECOND_(a, b, ...) b
#define SERVDB_ENTRY_PICK_(bit, name) SERVDB_ENTRY_PASTE_(bit, name)
#define SERVDB_ENTRY_PASTE_(bit, name) SERVDB_ENTRY_ALIAS_IF_##bit(name)
#define SERVDB_ENTRY_ALIAS_IF_0(name)
#define SERVDB_ENTRY_ALIAS_IF_1(name) \
  extern "C" __typeof__(_##name) name SERVDB_ALIAS_ATTRIBUTES_("_" #name);
#ifdef SERVDB_EXPORT_ALIASES
#define SERVDB_ALIAS_ATTRIBUTES_(target) \
  __attribute__((weak, alias(target), visibility("default")))
#else
#define SERVDB_ALIAS_ATTRIBUTES_(target) \
  __attribute__((weak, alias(target))) SERVDB_HIDDEN
#endif

#endif  // SERVDB_ALIAS_H
