// Fixture vectors made with the test keys of this folder: one manifest and its statements, signed
// with test key 1 (sequence 1) and test key 2 (sequence 2) by korvel-publish -sign before a
// statement carried a list of signatures, and with test keys 1 and 3 (sequence 3) in today's form
// (signed with `openssl dgst -sha256 -sign`, the signature's r and s written out).
#pragma once

#include <string_view>

namespace korvel::testing::vectors {

// The raw points X||Y of test keys 1, 2 and 3, in hexadecimal.
inline constexpr std::string_view kKeyPoint[3] = {
    "78d9789f6368411f0f164171003b1984e5328b38e22c5dad6bbb6295d66e884e"
    "f7782aa57e376a56a4baad4cf24254faafdf11db01742eebfd970e24a41d6c54",
    "bd2647e06160fcd55d8b32f5ca0e5db4035fff20330cf9a1cb38844fab6229f5"
    "1ee806d9d7af667618005257604aceb67e119f131c25467e8344fada12ddaf42",
    "a5d96b8498d0fe52c099d0e30a5eff6281c17e6244805b61a6debf2e7bb49374"
    "70fae33e209c15359cc5911c84bcd3d68f6523545f4653e3275451cf3113d006",
};
// Their short IDs (the first signature's "key") and key IDs, the latter as
// `openssl pkey -pubin -in test-release-key-N.pub.pem -outform DER | sha256sum` prints them.
inline constexpr std::string_view kShortKeyId[3] = {"b606d5082e919bab", "ff7b9480e7105107",
                                                    "d2b2507b9965b826"};
inline constexpr std::string_view kKeyId[3] = {
    "4d7dc84423816a4ae6e8bf9fb2b756cd86ad3fe3eb5b1526fbdf19b4958c8268",
    "31e9c2c1d3cd991cdabdd21681ea484f774627c8e4f3c894ec4059aa6c27836a",
    "9c33e818952006da8d188ae5c4a9fbd962aa89eba5ed8647d484cdfc492fedc9",
};

inline constexpr std::string_view kManifest =
    "{\n"
    "  \"version\": \"v-vectors\",\n"
    "  \"files\": [\n"
    "    {\"path\": \"readme.txt\", \"sha256\": "
    "\"59d6413948a585db9a15042888fcd7ca4c85416ac2f71f1a80c9c83df78b3a56\", \"size\": 9}\n"
    "  ]\n"
    "}\n";

inline constexpr std::string_view kStatementKey1 =
    "{\n"
    "  \"format\": \"korvel-release-statement-v1\",\n"
    "  \"manifest_size\": 163,\n"
    "  \"manifest_sha256\": \"5d6c0111c7672c2ec13c0b38305cad50573a5d686ea06c07a3e9f173685b782d\",\n"
    "  \"sequence\": 1,\n"
    "  \"expires\": \"2036-12-14T04:58:35Z\",\n"
    "  \"key\": \"b606d5082e919bab\",\n"
    "  \"signature\": \"cb9b27dbe1fce347d60671dd809dbdd29316823b0e34be7fed73fc5a5760b4a4"
    "cc5feb44194678e549df4f88ca2cd13d9f3d5742cdd84672fb22ec0f3745a834\"\n"
    "}\n";

inline constexpr std::string_view kStatementKey2 =
    "{\n"
    "  \"format\": \"korvel-release-statement-v1\",\n"
    "  \"manifest_size\": 163,\n"
    "  \"manifest_sha256\": \"5d6c0111c7672c2ec13c0b38305cad50573a5d686ea06c07a3e9f173685b782d\",\n"
    "  \"sequence\": 2,\n"
    "  \"expires\": \"2036-12-14T04:58:36Z\",\n"
    "  \"key\": \"ff7b9480e7105107\",\n"
    "  \"signature\": \"09475b3644f63cd251c9d58ea8dfc1ad37b5235bb5fedb1b6ae13313a2f32439"
    "6b9d7fb25c6ea7cf816fef53d22925703f7f484378362743e570e7db4b25aff6\"\n"
    "}\n";

inline constexpr std::string_view kStatementKeys13 =
    "{\n"
    "  \"format\": \"korvel-release-statement-v1\",\n"
    "  \"manifest_size\": 163,\n"
    "  \"manifest_sha256\": \"5d6c0111c7672c2ec13c0b38305cad50573a5d686ea06c07a3e9f173685b782d\",\n"
    "  \"sequence\": 3,\n"
    "  \"expires\": \"2036-12-14T04:58:37Z\",\n"
    "  \"key\": \"b606d5082e919bab\",\n"
    "  \"signature\": \"2433f756a3fc244902b4a3ed1bb5176e1948bae951de1e8522019bec15d678b7"
    "7abfc7e7efa7d46f8018f6723f71be17ec6960a424b993dc08400635f2711ace\",\n"
    "  \"signatures\": [\n"
    "    {\"key\": \"4d7dc84423816a4ae6e8bf9fb2b756cd86ad3fe3eb5b1526fbdf19b4958c8268\", "
    "\"signature\": \"f4021e4ca9a43dab418ea161abe12b1e9d498b423dd280b303bcdb297fa54ff6"
    "5a53c819f5b9bacc8497bd9fd43a93720b4d23a42a8555a8eb6c86a3b3e3d97d\"},\n"
    "    {\"key\": \"9c33e818952006da8d188ae5c4a9fbd962aa89eba5ed8647d484cdfc492fedc9\", "
    "\"signature\": \"d3fcc58a82518590eb76d99d38f09d0b1834e07cd42f3e655b45414cc6d4b7c2"
    "afdb96e09597c18b38b03fb9242b670aa272fdc83f4a0002e67916c5d136191b\"}\n"
    "  ]\n"
    "}\n";

}  // namespace korvel::testing::vectors
