// korvel-publish promote: being built.
#include "platform/console.h"
#include "publish/verbs.h"

namespace korvel::publish {

int promoteVerb(std::span<const std::string>) {
  platform::writeStderr("korvel-publish: promote is not ready yet\n");
  return 1;
}

}  // namespace korvel::publish
