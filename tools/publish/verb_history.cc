// korvel-publish history: being built.
#include "platform/console.h"
#include "publish/verbs.h"

namespace korvel::publish {

int historyVerb(std::span<const std::string>) {
  platform::writeStderr("korvel-publish: history is not ready yet\n");
  return 1;
}

}  // namespace korvel::publish
