/*
 * Parses command-line flags in one pass: parseFlags checks each flag against the given specs and
 * stores its values by name, and ParsedFlags answers lookups. Errors print the message and usage
 * to standard error with status 2, while -h or --help prints the usage with status 0.
 */
#include "publish/flags.h"

#include <algorithm>

#include "base/quote.h"
#include "platform/console.h"

namespace korvel::publish {

std::optional<std::string> ParsedFlags::value(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end() || it->second.empty()) return std::nullopt;
  return it->second.back();
}

std::vector<std::string> ParsedFlags::list(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() ? std::vector<std::string>{} : it->second;
}

// Only the stored value "true" counts; an absent flag is off.
bool ParsedFlags::on(std::string_view name) const { return value(name) == "true"; }

int usageError(std::string_view message, std::string_view usage) {
  std::string text(message);
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  platform::writeStderr(text + std::string(usage));
  return 2;
}

std::optional<ParsedFlags> parseFlags(std::span<const std::string> args,
                                      std::span<const FlagSpec> specs, std::string_view usage,
                                      int& status) {
  ParsedFlags out;
  bool flags = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" and anything after "--" are operands; one or two leading dashes name the same
    // flag.
    if (!flags || arg == "-" || !arg.starts_with("-")) {
      out.operands.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      flags = false;
      continue;
    }
    arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
    const std::string name(arg.substr(0, arg.find('=')));
    std::optional<std::string> value;
    // Example: "--out=a=b" gives name "out" and value "a=b", split at the first "=".
    if (name.size() < arg.size()) value = std::string(arg.substr(name.size() + 1));
    if (name == "h" || name == "help") {
      platform::writeStderr(usage);
      status = 0;
      return std::nullopt;
    }
    auto known = std::ranges::find(specs, std::string_view(name), &FlagSpec::name);
    if (known == specs.end()) {
      status = usageError("flag provided but not defined: -" + name, usage);
      return std::nullopt;
    }
    if (known->kind == FlagKind::Switch) {
      if (!value) value = "true";
      // A bare switch means true, and 1 or 0 are read as true or false.
      if (*value == "1") value = "true";
      if (*value == "0") value = "false";
      if (*value != "true" && *value != "false") {
        status = usageError("invalid boolean value " + quote(*value) + " for -" + name, usage);
        return std::nullopt;
      }
    } else if (!value) {
      if (i + 1 == args.size()) {
        status = usageError("flag needs an argument: -" + name, usage);
        return std::nullopt;
      }
      // A value flag without "=" takes the next argument, even one starting with a dash.
      value = args[++i];
    }
    std::vector<std::string>& slot = out.values_[name];
    // Switch and single-value flags keep their last value; List flags keep each one in order.
    if (known->kind != FlagKind::List) slot.clear();
    slot.push_back(std::move(*value));
  }
  return out;
}

}  // namespace korvel::publish
