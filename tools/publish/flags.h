// The command-line flags of korvel-publish, one parser for every verb.
//
// Flags are written -name VALUE or -name=VALUE, with one hyphen or two, anywhere among the
// operands until "--", after which everything is an operand ("-" alone is one too). A flag that
// takes a value and is given twice keeps the last value, unless it is a list flag, which keeps
// them all. A switch (-dry-run) takes no value, or =true / =false. -h and -help ask for the usage.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::publish {

enum class FlagKind {
  Value,   // -name VALUE: the last one given counts
  List,    // -name VALUE, repeatable: every one counts, in order
  Switch,  // -name: on or off, never takes the next argument
};

struct FlagSpec {
  std::string_view name;  // without hyphens
  FlagKind kind = FlagKind::Value;
};

class ParsedFlags {
 public:
  // The value of a Value flag (the last given), or of a Switch ("true" / "false").
  std::optional<std::string> value(std::string_view name) const;
  // Every value of a List flag, in the order given.
  std::vector<std::string> list(std::string_view name) const;
  // Whether a Switch is on.
  bool on(std::string_view name) const;
  bool given(std::string_view name) const { return values_.contains(std::string(name)); }

  std::vector<std::string> operands;

 private:
  friend std::optional<ParsedFlags> parseFlags(std::span<const std::string>,
                                               std::span<const FlagSpec>, std::string_view,
                                               int&);
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

// Parses args (the words after the program name, or after the verb). Returns nullopt with
// `status` set when the program is to end at once: 0 after printing `usage` for -h, 2 after
// printing what is wrong and then `usage`.
std::optional<ParsedFlags> parseFlags(std::span<const std::string> args,
                                      std::span<const FlagSpec> specs, std::string_view usage,
                                      int& status);

// Prints message (a line of its own) and usage on standard error; gives 2, the exit status of a
// wrong invocation.
int usageError(std::string_view message, std::string_view usage);

}  // namespace korvel::publish
