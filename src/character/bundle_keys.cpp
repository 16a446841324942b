#include "character/bundle.hpp"

namespace tovarindle::character::bundle {

namespace {

// Public keys only; the private keys stay with whoever signs packages. These
// texts equal config/keys/<id>.pem byte for byte (a test checks it).
constexpr std::string_view kProductionPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAKpKfuJv2gcGZQZyaWMyaolmSw/Tf+fpvcB9d1HQ2y14=\n"
    "-----END PUBLIC KEY-----\n";

#if TOVARINDLE_TRUST_STAGING_KEY
constexpr std::string_view kStagingPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEANXCLFJqwQVwTavuxmOe8HHFpBXjLfuinzBSiLu9xoto=\n"
    "-----END PUBLIC KEY-----\n";
#endif

// Whether the staging key is trusted is fixed when the application is built,
// never decided at run time; shipped builds leave it off.
constexpr KeyText kBuiltinKeys[] = {
    {kProductionKeyId, kProductionPem},
#if TOVARINDLE_TRUST_STAGING_KEY
    {kStagingKeyId, kStagingPem},
#endif
};

}  // namespace

std::span<const KeyText> builtin_key_texts() { return kBuiltinKeys; }

}  // namespace tovarindle::character::bundle
