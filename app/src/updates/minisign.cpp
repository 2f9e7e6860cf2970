/*
 * Reads minisign key and signature files and checks a signature over data held in memory. The
 * parsers split the text into lines, decode the base64 ones and cut the bytes at fixed offsets
 * after an exact length check. verify_signature then takes the parsed key and signature and makes
 * two Ed25519 checks, one for the data and one for the trusted comment. A trusted comment that has
 * only been parsed proves nothing until that second check has passed.
 */
#include "updates/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace nalvo::updates {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Splits at '\n'; a '\r' before it is dropped, and so is one empty last line
// (the file's final line break).
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // The <= lets text that ends in '\n' produce one empty last line, which is popped below:
    // "a\r\nb\n" gives "a", "b", "" and then just "a", "b". Empty text gives no lines.
    while (start <= text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Copies N bytes without a bounds check; the caller must already know that from holds at least
// offset + N bytes.
template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& out, const std::string& from, std::size_t offset) {
    std::memcpy(out.data(), from.data() + offset, N);
}

bool sodium_ready() {
    // The static runs sodium_init once, even with several threads arriving together. It returns 1
    // when the library was already initialised, so only a negative value is a failure.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
    // Four characters carry three bytes, and the extra 3 covers the division's rounding: 56
    // characters give room for 45 bytes, enough for a 42-byte key. The real length is set by the
    // resize below.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium stops at the first character outside the alphabet and still
    // reports success. Comparing end with the end of the text is what refuses trailing characters.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return Error{"not base64"};
    }
    out.resize(len);
    return out;
}

Result<PublicKey> parse_public_key_file(std::string_view text) {
    std::vector<std::string_view> lines = split_lines(text);
    if (lines.size() != 2 || !starts_with(lines[0], kUntrusted)) return Error{"not a minisign public key file"};
    Result<std::string> raw = decode_base64(lines[1]);
    // The exact size of 42 is tested first, which keeps both copies in bounds: the key id is bytes
    // 2 to 9, the key bytes 10 to 41.
    if (!raw || raw->size() != 2 + 8 + 32 || raw->compare(0, 2, "Ed") != 0) return Error{"not a minisign public key"};
    PublicKey key;
    copy_bytes(key.key_id, *raw, 2);
    copy_bytes(key.key, *raw, 10);
    return key;
}

// There are two layers of base64: the outer one wraps the whole file, and the file's second line
// is base64 again.
Result<PublicKey> parse_public_key_setting(std::string_view base64_of_file) {
    Result<std::string> file = decode_base64(base64_of_file);
    if (!file) return Error{"the update public key is not base64"};
    return parse_public_key_file(*file);
}

Result<Signature> parse_signature_file(std::string_view text) {
    std::vector<std::string_view> lines = split_lines(text);
    if (lines.size() != 4 || !starts_with(lines[0], kUntrusted) || !starts_with(lines[2], kTrusted)) {
        return Error{"not a minisign signature file"};
    }
    Result<std::string> raw = decode_base64(lines[1]);
    if (!raw || raw->size() != 2 + 8 + 64) return Error{"not a minisign signature"};
    Signature sig;
    // The two algorithm marks differ only in the case of the second letter, so the comparison must
    // stay case-sensitive.
    if (raw->compare(0, 2, "ED") == 0) {
        sig.prehashed = true;
    } else if (raw->compare(0, 2, "Ed") != 0) {
        return Error{"unknown minisign signature algorithm"};
    }
    copy_bytes(sig.key_id, *raw, 2);
    copy_bytes(sig.signature, *raw, 10);
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    Result<std::string> global = decode_base64(lines[3]);
    if (!global || global->size() != 64) return Error{"not a minisign global signature"};
    copy_bytes(sig.global_signature, *global, 0);
    return sig;
}

VoidResult verify_signature(const PublicKey& key, const Signature& sig, std::string_view data) {
    if (!sodium_ready()) return Error{"libsodium could not be initialised"};
    // The key id only selects a clearer error for a wrong key; the proof is in the Ed25519 checks
    // that follow.
    if (sig.key_id != key.key_id) return Error{"the package was signed with another key"};
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    int bad;
    if (sig.prehashed) {
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash(hash, sizeof hash, bytes, data.size(), nullptr, 0);
        bad = crypto_sign_verify_detached(sig.signature.data(), hash, sizeof hash, key.key.data());
    } else {
        bad = crypto_sign_verify_detached(sig.signature.data(), bytes, data.size(), key.key.data());
    }
    if (bad) return Error{"the package's signature does not match"};
    // The global signature covers the 64 raw signature bytes followed by the comment text without
    // its prefix. The length is passed explicitly because the signature may contain zero bytes.
    std::string signed_comment(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
    signed_comment += sig.trusted_comment;
    if (crypto_sign_verify_detached(sig.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                    signed_comment.size(), key.key.data())) {
        return Error{"the signature's trusted comment does not match"};
    }
    return ok_result();
}

}  // namespace nalvo::updates
