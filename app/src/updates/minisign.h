// minisign keys and signatures, read in minisign's own text formats and
// checked with libsodium's Ed25519.
//
// A public key file is two lines: "untrusted comment: ..." and the base64 of
// "Ed", an 8-byte key id and the 32-byte public key. A signature file is four:
// "untrusted comment: ...", the base64 of the algorithm ("Ed": the signature
// is over the file itself; "ED": over the file's BLAKE2b-512 hash), the key id
// and the 64-byte signature; "trusted comment: " with its text; and the base64
// of the 64-byte global signature over the signature followed by the trusted
// comment's text. Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nalvo::updates {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;  // "ED"
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// Standard base64 with padding, nothing else; an error for any other text.
Result<std::string> decode_base64(std::string_view text);

// The text of a public key file (two lines).
Result<PublicKey> parse_public_key_file(std::string_view text);
// The updater's form of a key: the base64 of the whole public key file.
Result<PublicKey> parse_public_key_setting(std::string_view base64_of_file);

// The text of a signature file (four lines; a final line break is optional).
Result<Signature> parse_signature_file(std::string_view text);

// Succeeds only when sig was made by key over data and its trusted comment is
// the one that was signed with it.
VoidResult verify_signature(const PublicKey& key, const Signature& sig, std::string_view data);

}  // namespace nalvo::updates
