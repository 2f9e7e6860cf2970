/*
 * Checks the reading of minisign keys and signatures, and the verification itself, against files
 * made by the minisign program, which must be in PATH. SetUp signs one data file three times: in
 * the hashed and the legacy form with the first key, and once with a second key. The tests use
 * these texts as they are, or change a byte, a line or the length and expect a refusal. verify()
 * parses and then verifies, so a refusal from it can come from either step.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "update_fixture.h"
#include "updates/minisign.h"

namespace nalvo::updates {
namespace {

using test::read_file;
using test::run_command;

// Line ends are dropped and a final newline adds no empty line, so join_lines gives back the same
// text if it ended with a newline.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// Changes one byte of the base64 line `line` of a minisign file.
std::string flip_byte(const std::string& file_text, std::size_t line, std::size_t byte) {
    // Lines count from 0: in a signature file 1 is the signature and 3 the global signature. The
    // byte is changed in decoded form, so the line stays valid base64 of the same length and only
    // its meaning is wrong.
    auto lines = lines_of(file_text);
    std::string raw = decode_base64(lines[line]).value();
    raw[byte] = static_cast<char>(raw[byte] ^ 0x01);
    lines[line] = test::encode_base64(raw);
    return join_lines(lines);
}

// Two keys made by minisign and a data file signed by the first in both forms.
class MinisignTest : public ::testing::Test {
protected:
    void SetUp() override {
        keys_ = test::make_test_keys(dir_ / "keys");
        other_ = test::make_test_keys(dir_ / "other");
        data_ = "the package's bytes\n" + std::string(3000, 'x');
        test::write_file(dir_ / "data", data_);
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with a
        // missing signature.
        ASSERT_EQ(run_command({"minisign", "-S", "-s", keys_.secret_key, "-m", dir_ / "data", "-x", dir_ / "hashed.sig",
                               "-t", "timestamp:1\tversion:1.1.1", "-q"}),
                  0);
        // -l asks for the legacy form, which signs the data itself rather than a hash of it.
        ASSERT_EQ(run_command({"minisign", "-S", "-l", "-s", keys_.secret_key, "-m", dir_ / "data", "-x",
                               dir_ / "legacy.sig", "-q"}),
                  0);
        ASSERT_EQ(run_command({"minisign", "-S", "-s", other_.secret_key, "-m", dir_ / "data", "-x", dir_ / "other.sig",
                               "-q"}),
                  0);
        key_ = parse_public_key_setting(keys_.pubkey).value();
        hashed_ = read_file(dir_ / "hashed.sig");
        legacy_ = read_file(dir_ / "legacy.sig");
    }

    VoidResult verify(const std::string& sig_text, const std::string& data) {
        Result<Signature> sig = parse_signature_file(sig_text);
        // Result<Signature> and VoidResult are different types, so the parser's text is carried
        // over into a new Error.
        if (!sig) return Error{sig.error().text};
        return verify_signature(key_, *sig, data);
    }

    test::TempDir dir_;
    test::TestKeys keys_, other_;
    PublicKey key_;
    std::string data_, hashed_, legacy_;
};

TEST_F(MinisignTest, ReadsTheKeyAsTheUpdaterHoldsIt) {
    // 152 letters are 38 groups of four, which hold the whole minisign.pub with its comment line,
    // 112 to 114 bytes. A newline at the end of pubkey.b64 would make 153.
    EXPECT_EQ(keys_.pubkey.size(), 152u);
    Result<PublicKey> from_file = parse_public_key_file(read_file(keys_.dir + "/minisign.pub"));
    ASSERT_TRUE(from_file.ok());
    EXPECT_EQ(from_file->key, key_.key);
    EXPECT_EQ(from_file->key_id, key_.key_id);
}

TEST_F(MinisignTest, AcceptsBothFormsOfAGoodSignature) {
    Result<Signature> hashed = parse_signature_file(hashed_);
    ASSERT_TRUE(hashed.ok());
    EXPECT_TRUE(hashed->prehashed);
    // The text is what SetUp passed to -t, with the line's prefix removed and the tab kept.
    EXPECT_EQ(hashed->trusted_comment, "timestamp:1\tversion:1.1.1");
    EXPECT_TRUE(verify(hashed_, data_).ok());

    Result<Signature> legacy = parse_signature_file(legacy_);
    ASSERT_TRUE(legacy.ok());
    EXPECT_FALSE(legacy->prehashed);
    EXPECT_TRUE(verify(legacy_, data_).ok());
}

TEST_F(MinisignTest, RefusesEveryMismatch) {
    std::string changed = data_;
    // Byte 100 lies past the 20 bytes of the first line, so this turns an x into an X.
    changed[100] = static_cast<char>(changed[100] ^ 0x20);
    auto hashed_lines = lines_of(hashed_);
    auto edited_comment = hashed_lines;
    edited_comment[2] = "trusted comment: timestamp:1\tversion:9.9.9";

    // A signature line decodes to two bytes for the form, eight for the key id and then the
    // signature, so flipping byte 2 hits the key id and byte 40 the signature.
    struct Case {
        const char* what;
        std::string sig;
        std::string data;
    } cases[] = {
        {"data changed by one byte (hashed form)", hashed_, changed},
        {"data changed by one byte (legacy form)", legacy_, changed},
        {"data cut short", hashed_, data_.substr(0, data_.size() - 1)},
        {"signed by another key", read_file(dir_ / "other.sig"), data_},
        {"a wrong key id", flip_byte(hashed_, 1, 2), data_},
        {"a changed signature byte", flip_byte(hashed_, 1, 40), data_},
        {"the trusted comment changed after signing", join_lines(edited_comment), data_},
        {"a changed global signature", flip_byte(hashed_, 3, 5), data_},
        {"the hashed form announced as legacy", [&] {
             auto l = lines_of(hashed_);
             std::string raw = decode_base64(l[1]).value();
             // The second byte tells the forms apart, "ED" for hashed and "Ed" for legacy. With
             // 'd' the signature made over the hash is checked against the data itself and cannot
             // match.
             raw[1] = 'd';
             l[1] = test::encode_base64(raw);
             return join_lines(l);
         }(), data_},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(verify(c.sig, c.data).ok());
    }
    // The loop accepts a refusal for any reason; this text shows that the key id was what failed.
    EXPECT_EQ(verify(flip_byte(hashed_, 1, 2), data_).error().text, "the package was signed with another key");
}

TEST_F(MinisignTest, RefusesSignatureFilesThatAreNotWhole) {
    auto l = lines_of(hashed_);
    // The global signature is cut at 44 letters, 11 whole groups, so it still decodes, to 33
    // bytes, and must be refused for its length. The signature line cut at 50 letters is not even
    // whole groups.
    const std::string cases[] = {
        "",
        l[0] + "\n",
        l[0] + "\n" + l[1] + "\n",
        l[0] + "\n" + l[1] + "\n" + l[2] + "\n",                              // no global signature
        l[0] + "\n" + l[1].substr(0, 50) + "\n" + l[2] + "\n" + l[3] + "\n",  // signature line cut
        l[0] + "\n" + l[1] + "\n" + l[2] + "\n" + l[3].substr(0, 44) + "\n",  // global signature cut
        hashed_.substr(0, hashed_.size() / 2),
        l[1] + "\n" + l[2] + "\n" + l[3] + "\n",                              // no comment line
        l[0] + "\n" + l[1] + "\n" + "comment: x\n" + l[3] + "\n",            // no "trusted comment: "
        hashed_ + "extra line\n",
        l[0] + "\n" + l[1] + "=\n" + l[2] + "\n" + l[3] + "\n",               // not base64
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_signature_file(text).ok());
    }
    // The file's own line ends, with or without the last one, and CRLF.
    EXPECT_TRUE(parse_signature_file(hashed_.substr(0, hashed_.size() - 1)).ok());
    std::string crlf;
    for (const auto& line : l) crlf += line + "\r\n";
    // Verifying goes further than parsing here: the global signature covers the trusted comment,
    // so a \r left at its end would make it fail.
    EXPECT_TRUE(verify(crlf, data_).ok());
}

TEST_F(MinisignTest, RefusesKeysThatAreNotMinisignKeys) {
    std::string file = read_file(keys_.dir + "/minisign.pub");
    auto l = lines_of(file);
    std::string raw = decode_base64(l[1]).value();
    std::string wrong_algorithm = raw;
    // "ED" marks a hashed signature, but a key carries "Ed".
    wrong_algorithm[1] = 'D';
    // Most cases are properly encoded on the outside, so the refusal has to come from the file
    // text within. The key cut to 41 bytes is one short, and the setting cut to 100 letters still
    // decodes, to 75 bytes, less than the whole file.
    const std::string cases[] = {
        "",
        "not base64!",
        test::encode_base64(l[1]),                     // the key line alone
        test::encode_base64(l[0] + "\n"),              // the comment alone
        test::encode_base64("comment: x\n" + l[1] + "\n"),  // not an untrusted comment
        test::encode_base64(l[0] + "\n" + test::encode_base64(raw.substr(0, 41)) + "\n"),  // key cut short
        test::encode_base64(l[0] + "\n" + test::encode_base64(wrong_algorithm) + "\n"),
        keys_.pubkey.substr(0, 100),
    };
    for (const auto& setting : cases) {
        SCOPED_TRACE(setting);
        EXPECT_FALSE(parse_public_key_setting(setting).ok());
    }
}

}  // namespace
}  // namespace nalvo::updates
