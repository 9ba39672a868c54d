// korvel-publish check: being built.
#include "platform/console.h"
#include "publish/verbs.h"

namespace korvel::publish {

int checkVerb(std::span<const std::string>) {
  platform::writeStderr("korvel-publish: check is not ready yet\n");
  return 1;
}

}  // namespace korvel::publish
