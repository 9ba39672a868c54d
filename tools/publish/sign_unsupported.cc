// The Windows build of korvel-publish has no libcrypto to sign with.
#include "publish/sign.h"

namespace korvel::publish {
namespace {
// Every entry point below returns this one message, so load, loadPublicKey and sign fail alike on
// this build.
constexpr char kNoSigning[] = "signing needs the Linux build of korvel-publish (libcrypto)";
}  // namespace

// Holds only a public half, so publicKey has a field to hand out; nothing in this file fills it
// with a real key.
struct SigningKey::Impl {
  update::ReleaseKey pub{};
};

SigningKey::SigningKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;
SigningKey::~SigningKey() = default;

const update::ReleaseKey& SigningKey::publicKey() const { return impl_->pub; }

Result<SigningKey> SigningKey::load(const std::filesystem::path&, const std::filesystem::path&) {
  return fail(kNoSigning);
}

Result<update::ReleaseKey> loadPublicKey(const std::filesystem::path&) {
  return fail(kNoSigning);
}

// Fails for any text without looking at it.
Result<platform::P256Signature> SigningKey::sign(std::string_view) const {
  return fail(kNoSigning);
}

}  // namespace korvel::publish
