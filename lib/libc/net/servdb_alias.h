// servdb: the public names of the C calls.
//
// Each public call is defined under its underscored name (`_getservbyname_r`)
// and may be given its public name (`getservbyname_r`) as a weak alias,
// declared with SERVDB_ALIAS after the definition:
//
//   extern "C" struct servent *getservbyname_r(const char *, const char *,
//                                              struct servent *,
//                                              struct servent_data *)
//       SERVDB_ALIAS(_getservbyname_r);
//
// The public names are spelled like other C libraries' calls with other
// signatures. Where the system's C library has a call of that spelling, the
// installed libraries must not define the name at all: a program linking
// servdb would reach servdb's call from its own call of the system's (and,
// linked with -flto, the reverse). SERVDB_UNPREFIXED_<name>, 1 or 0, says
// whether the alias is given; cmake/netdb_config.cmake sets it for the
// installed libraries' objects from the same check that configures
// <servdb/netdb.h>, so that the header declares a name exactly where the
// library defines it. Where it is 0 the declaration stays a declaration.
// Unset, the alias is given: servdb built as part of a C library, and the
// objects that servdb's own command and tests link.
//
// Where an alias is given, it is hidden in every object that is linked into
// a program or module (the static archive, the command, the tests, the
// name-service module): a program keeps it to itself and never exports it,
// whatever its link line. The underscored names keep their default
// visibility. The shared library's objects are compiled with
// SERVDB_EXPORT_ALIASES: there the aliases are exported, with the version
// node of cmake/servdb.map (where a new public call adds both of its names,
// and a default for its SERVDB_UNPREFIXED_<name> below).
#ifndef SERVDB_ALIAS_H
#define SERVDB_ALIAS_H

#ifndef SERVDB_UNPREFIXED_getservbyname_r
#define SERVDB_UNPREFIXED_getservbyname_r 1
#endif
#ifndef SERVDB_UNPREFIXED_getservbyport_r
#define SERVDB_UNPREFIXED_getservbyport_r 1
#endif
#ifndef SERVDB_UNPREFIXED_setservent_r
#define SERVDB_UNPREFIXED_setservent_r 1
#endif
#ifndef SERVDB_UNPREFIXED_servent_open
#define SERVDB_UNPREFIXED_servent_open 1
#endif
#ifndef SERVDB_UNPREFIXED_getservent_r
#define SERVDB_UNPREFIXED_getservent_r 1
#endif
#ifndef SERVDB_UNPREFIXED_endservent_r
#define SERVDB_UNPREFIXED_endservent_r 1
#endif

// SERVDB_ALIAS(_name) is SERVDB_ALIAS_IF_<SERVDB_UNPREFIXED_name>(_name).
#define SERVDB_ALIAS(target) \
  SERVDB_ALIAS_PICK_(SERVDB_UNPREFIXED##target, target)
#define SERVDB_ALIAS_PICK_(on, target) SERVDB_ALIAS_PASTE_(on, target)
#define SERVDB_ALIAS_PASTE_(on, target) SERVDB_ALIAS_IF_##on(target)
#define SERVDB_ALIAS_IF_0(target)
#ifdef SERVDB_EXPORT_ALIASES
#define SERVDB_ALIAS_IF_1(target) \
  __attribute__((weak, alias(#target), visibility("default")))
#else
#define SERVDB_ALIAS_IF_1(target) \
  __attribute__((weak, alias(#target), visibility("hidden")))
#endif

#endif  // SERVDB_ALIAS_H
