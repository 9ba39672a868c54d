// The Windows build of korvel-publish has no libcrypto to sign with.
#include "publish/sign.h"

namespace korvel::publish {

Result<SignedStatement> signStatement(const std::filesystem::path&, update::Statement) {
  return fail("signing needs the Linux build of korvel-publish (libcrypto)");
}

}  // namespace korvel::publish
