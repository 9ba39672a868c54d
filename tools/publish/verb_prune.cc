// korvel-publish prune: being built.
#include "platform/console.h"
#include "publish/verbs.h"

namespace korvel::publish {

int pruneVerb(std::span<const std::string>) {
  platform::writeStderr("korvel-publish: prune is not ready yet\n");
  return 1;
}

}  // namespace korvel::publish
