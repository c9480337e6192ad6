// servdb: a command's command line, read by getopt_long.
#ifndef SERVDB_OPTIONS_H
#define SERVDB_OPTIONS_H

#include <getopt.h>
#include <stddef.h>

#include <string>
#include <string_view>

namespace servdb {

// What getopt_long returns for each option: the short letter, or one of
// these for the options that have none.
enum OptionValue : int {
  kStrictOption = 256,
  kForceOption,
  kJsonOption,
  kUntilCurrentOption,
  kOptionLimit
};

// The options every command takes, for its table.
constexpr struct option kHelpOption = {"help", no_argument, nullptr, 'h'};
constexpr struct option kVersionOption = {"version", no_argument, nullptr, 'V'};

// What a command reads: its short and long options, as getopt_long takes
// them, and how many operands it has.
struct CommandSyntax {
  const char *name;
  // Begins with "-:": operands are returned in order, so that options may
  // come anywhere, and a missing argument is told from an unknown option.
  const char *short_options;
  const struct option *long_options;  // ends with a zero entry
  size_t max_operands;
  // "-1" and "-22/tcp" are operands (ports out of range), not options.
  bool numbers_are_operands = false;
};

// What the command line says. Reading it allocates nothing, so that memory
// running out is met later, with a file at hand to name.
struct CommandLine {
  const char *values[kOptionLimit] = {};
  bool seen[kOptionLimit] = {};
  char **operands = nullptr;  // in argv, moved before the options
  size_t operand_count = 0;

  bool has(int option) const { return seen[option]; }
  // The last value given to `option`, or `otherwise`.
  const char *value(int option, const char *otherwise) const {
    return seen[option] ? values[option] : otherwise;
  }
  const char *operand(size_t i, const char *otherwise) const {
    return i < operand_count ? operands[i] : otherwise;
  }
};

enum class ReadResult { kRead, kHelp, kVersion, kUsageError };

// Reads argv[1..argc) of the command `argv[0]`, as getopt_long does: "-d
// FILE", "-dFILE", "--database FILE", "--database=FILE" and any unambiguous
// prefix of a long name; short flags may be bundled ("-qv"); "--" ends the
// options, and "-" is an operand. Options and operands may come in any
// order. Stops at -h/--help or -V/--version. Prints a usage error (see
// usage_error) when the line is wrong.
ReadResult read_command_line(const CommandSyntax &syntax, int argc, char **argv,
                             CommandLine *out);

// Whether `a` is "-" and digits: a number below 0, which a command whose
// numbers_are_operands reads as an operand.
bool is_negative_number(std::string_view a);

// Prints a usage error: one line, and where to find the help of `command`
// (of servdb when null). Returns the exit status of a usage error.
int usage_error(const char *command, const std::string &message);

}  // namespace servdb

#endif  // SERVDB_OPTIONS_H
