// servdb: the public names of the C calls.
//
// Each public call is defined under its underscored name (`_getservbyname_r`)
// and given its public name (`getservbyname_r`) as a weak alias, declared
// with SERVDB_ALIAS after the definition:
//
//   extern "C" struct servent *getservbyname_r(const char *, const char *,
//                                              struct servent *,
//                                              struct servent_data *)
//       SERVDB_ALIAS(_getservbyname_r);
//
// The public names are spelled like other C libraries' calls with other
// signatures, so they must never bind another object's reference to those.
// In the static archive (and every other object that is linked into a
// program or module: the command, the tests, the name-service module) the
// aliases are hidden: a program that links the archive keeps them to itself
// and never exports them, whatever its link line, so a shared library in
// the same process still reaches the system's call of that name. The
// underscored names keep their default visibility. The shared library's
// objects are compiled with SERVDB_EXPORT_ALIASES: there the aliases are
// exported, with the version node of cmake/servdb.map (where a new public
// call adds both of its names), which keeps the system's definitions bound
// for references that were made against them.
#ifndef SERVDB_ALIAS_H
#define SERVDB_ALIAS_H

#ifdef SERVDB_EXPORT_ALIASES
#define SERVDB_ALIAS(target) \
  __attribute__((weak, alias(#target), visibility("default")))
#else
#define SERVDB_ALIAS(target) \
  __attribute__((weak, alias(#target), visibility("hidden")))
#endif

#endif  // SERVDB_ALIAS_H
