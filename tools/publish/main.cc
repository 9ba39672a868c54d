// korvel-publish [VERB] ...: the studio's tool for the update server's release tree. With no verb
// it publishes a release folder; a verb, when there is one, is the first word.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "platform/args.h"
#include "publish/verbs.h"

namespace {

struct Verb {
  std::string_view name;
  int (*run)(std::span<const std::string> args);
};

constexpr std::array kVerbs = {
    Verb{"history", korvel::publish::historyVerb},
    Verb{"prune", korvel::publish::pruneVerb},
    Verb{"check", korvel::publish::checkVerb},
    Verb{"promote", korvel::publish::promoteVerb},
    Verb{"resign", korvel::publish::resignVerb},
    Verb{"keyid", korvel::publish::keyidVerb},
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = korvel::platform::commandLineArgs(argc, argv);
  std::span<const std::string> rest(args);
  if (!rest.empty()) rest = rest.subspan(1);
  if (!rest.empty()) {
    for (const Verb& v : kVerbs) {
      if (rest.front() == v.name) return v.run(rest.subspan(1));
    }
  }
  return korvel::publish::publishVerb(rest);
}
