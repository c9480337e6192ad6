// servdb status: which form a fresh lookup uses now, and why (C++, the
// command's).
#ifndef SERVDB_STATUS_H
#define SERVDB_STATUS_H

namespace servdb {

// Exit codes of `servdb status`, one per state (1 is the command's own
// failure: a usage error, output that could not be written).
inline constexpr int kStatusCurrent = 0;
inline constexpr int kStatusStale = 2;
inline constexpr int kStatusAbsent = 3;
inline constexpr int kStatusDamaged = 4;
inline constexpr int kStatusUnreadable = 5;

// How status says it: one line, a JSON object, or nothing but the exit code.
enum class StatusOutput { kLine, kJson, kQuiet };

}  // namespace servdb

struct stat;

// Whether `database` is a whole database that records the services file
// that `source` describes (stat(2), device, inode, size and times alike),
// written once no later write could repeat that stat: built from it as it
// is, a build would change nothing.
bool servdb_is_current(const char *database, const struct stat &source);

// Says on standard output, as `how` asks, which form a fresh lookup over the
// database `database` and the services file `source` uses now, and why
// (null: the configured default of each), and returns the state's exit code.
// The choice is the library's own; this adds the reason.
int servdb_status(const char *database, const char *source,
                  servdb::StatusOutput how);

#endif  // SERVDB_STATUS_H
