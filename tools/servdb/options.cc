// Reading a command's command line with getopt_long. getopt's own messages
// are off (opterr = 0, and the ':' of the short options): servdb prints its
// own, in getopt's words, with the bytes of the line escaped.

#include "options.h"

#include <stdio.h>

#include <string_view>

#include "escape.h"

namespace servdb {

namespace {

// Whether `arg`, read from its start, is an operand that getopt_long would
// take for options: "-" (which some C libraries take for the end of the
// options), and the negative numbers of a command that has them.
bool is_operand(const CommandSyntax &syntax, std::string_view arg) {
  return arg == "-" || (syntax.numbers_are_operands &&
                        is_negative_number(arg.substr(0, arg.find('/'))));
}

const struct option *find_option(const CommandSyntax &syntax, int value) {
  for (const struct option *o = syntax.long_options; o->name != nullptr; ++o)
    if (o->val == value) return o;
  return nullptr;
}

std::string long_name(const CommandSyntax &syntax, int value) {
  const struct option *o = find_option(syntax, value);
  return std::string("--") + (o != nullptr ? o->name : "");
}

// What was wrong with the long option `arg` that getopt_long refused with
// no option to name: several names begin so, or none does.
std::string unknown_long_option(const CommandSyntax &syntax,
                                std::string_view arg) {
  std::string_view given = arg.substr(0, arg.find('='));
  std::string_view name = given.substr(2);
  std::string candidates;
  size_t found = 0;
  for (const struct option *o = syntax.long_options; o->name != nullptr; ++o) {
    if (!std::string_view(o->name).starts_with(name)) continue;
    candidates += std::string(" '--") + o->name + "'";
    ++found;
  }
  if (found > 1)
    return "option '" + escape(given) +
           "' is ambiguous; possibilities:" + candidates;
  return "unrecognized option '" + escape(arg) + "'";
}

// The message for what getopt_long returned as `c` (':' or '?') while
// reading `arg`, with the option it names in optopt.
std::string refusal(const CommandSyntax &syntax, std::string_view arg, int c) {
  bool is_long = arg.starts_with("--");
  if (c == ':' && is_long)
    return "option '" + long_name(syntax, optopt) + "' requires an argument";
  if (is_long && optopt != 0)
    return "option '" + long_name(syntax, optopt) +
           "' doesn't allow an argument";
  if (is_long) return unknown_long_option(syntax, arg);
  const char letter[] = {static_cast<char>(optopt), '\0'};
  if (c == ':')
    return std::string("option requires an argument -- '") + letter + "'";
  return "invalid option -- '" + escape(std::string_view(letter, 1)) + "'";
}

}  // namespace

ReadResult read_command_line(const CommandSyntax &syntax, int argc, char **argv,
                             CommandLine *out) {
  out->operands = argv + 1;
  auto add_operand = [&](char *arg) {
    out->operands[out->operand_count++] = arg;  // never ahead of the reading
  };
  opterr = 0;
  optind = 0;  // a fresh start
  int at = 1;  // the argument getopt_long reads next (or goes on reading)
  for (;;) {
    // Inside a bundle ("-qv") `at` is never such an operand: that would
    // have been taken here, at its start.
    if (at < argc && is_operand(syntax, argv[at])) {
      add_operand(argv[at]);
      optind = ++at;
      continue;
    }
    const int reading = at;
    int c = getopt_long(argc, argv, syntax.short_options, syntax.long_options,
                        nullptr);
    if (c == -1) break;
    at = optind;
    if (c == 1) {
      add_operand(optarg);
    } else if (c == 'h') {
      return ReadResult::kHelp;
    } else if (c == 'V') {
      return ReadResult::kVersion;
    } else if (c == ':' || c == '?') {
      usage_error(syntax.name, refusal(syntax, argv[reading], c));
      return ReadResult::kUsageError;
    } else if (c > 0 && c < kOptionLimit) {
      out->seen[c] = true;
      out->values[c] = optarg;
    }
  }
  for (int i = optind; i < argc; ++i) add_operand(argv[i]);  // after "--"
  if (out->operand_count > syntax.max_operands) {
    usage_error(
        syntax.name,
        "extra operand '" + escape(out->operands[syntax.max_operands]) + "'");
    return ReadResult::kUsageError;
  }
  return ReadResult::kRead;
}

bool is_negative_number(std::string_view a) {
  return a.size() > 1 && a[0] == '-' &&
         a.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

int usage_error(const char *command, const std::string &message) {
  fprintf(stderr, "servdb: %s\n", message.c_str());
  if (command != nullptr)
    fprintf(stderr, "Try 'servdb %s --help'.\n", command);
  else
    fputs("Try 'servdb --help'.\n", stderr);
  return 1;
}

}  // namespace servdb
