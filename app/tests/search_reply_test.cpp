/*
 * Pins the texts a search reply carries: the folder shown beside a result, its lower-case
 * extension, and the JSON built from the whole reply. Most tests walk a table of inputs and
 * expected texts, and the failure message names the input. The last two tests cover the number and
 * string writers, which append to a caller's string, so it is fresh or cleared before each call.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "state/json_text.h"
#include "commands/search_command.h"
#include "platform/known_folders.h"

using namespace nalvo;

// The last name of the path is dropped first, then the profile folder is taken off the front if it
// matches as whole names. So "/home/anna" stays in full for the profile "/home/ann", and the path
// "/home/ann" itself gives its parent "/home", not "Home folder".
TEST(FolderText, RelativeToTheProfileFolder) {
    struct Case {
        const char* path;
        const char* profile;  // nullptr: the profile folder cannot be had
        const char* folder;
    };
    // Repeated and trailing separators in the profile are ignored: "/home//ann/" still matches
    // "/home/ann/Documents". Those in the rest of the path are kept.
    const Case cases[] = {
        {"/home/ann/Documents/a.docx", "/home//ann/", "Documents"},
        {"/home/ann/Documents//Work/a.docx", "/home/ann", "Documents//Work"},  // separators as stored
        {"/home/ann/Documents/a.docx", nullptr, "/home/ann/Documents"},
        {"/home/anna/x.txt", "/home/ann", "/home/anna"},
        {"/home/Ann/x.txt", "/home/ann", "/home/Ann"},  // letter case counts
        // A backslash is part of a name.
        {"/home/ann/Documents/Q1\\Q2 report.txt", "/home/ann", "Documents"},
        {"/home/ann/dir\\x/y.txt", "/home/ann", "dir\\x"},
        {"/home/ann\\x/y.txt", "/home/ann", "/home/ann\\x"},
        {"/home/ann/Documents/Work/a.docx", "/home/ann", "Documents/Work"},
        {"/home/ann/notes.txt", "/home/ann/", "Home folder"},
        {"/home/ann", "/home/ann", "/home"},
        {"/srv/share/x.txt", "/home/ann", "/srv/share"},
        {"/x.txt", "/home/ann", "/"},
        {"/", "/home/ann", "/"},
    };
    for (const Case& c : cases) {
        const auto profile = c.profile ? std::optional<std::string>(c.profile) : std::nullopt;
        EXPECT_EQ(folder_text_in(c.path, profile), c.folder) << c.path << " with " << (c.profile ? c.profile : "none");
    }
}

TEST(FolderText, AsksForTheHomeFolder) {
    const auto home = platform::known_folder(platform::KnownFolder::Profile);
    // A fatal check, because the lines below dereference home.
    ASSERT_TRUE(home);
    EXPECT_EQ(folder_text(*home + "/notes.txt"), "Home folder");
    EXPECT_EQ(folder_text(*home + "/Documents/Work/a.docx"), "Documents/Work");
}

// A dot that starts or ends the name gives no extension, so ".gitignore" and "notes." both yield
// an empty text. Directories have none either, whatever their name.
TEST(LowerExtension, FollowsTheLastDot) {
    const std::tuple<const char*, bool, const char*> cases[] = {
        {"Report.PDF", false, "pdf"},
        {"archive.tar.gz", false, "gz"},
        {".gitignore", false, ""},
        {"notes.", false, ""},
        {"README", false, ""},
        {"..", false, ""},
        {"photos.2024", true, ""},
        {"a.TXT", true, ""},
        {"Übung.ÄRGER", false, "ärger"},
        {"x.\xC4\xB0", false, "i\xCC\x87"},  // full mapping: capital I with dot becomes two characters
        {"", false, ""},
    };
    for (const auto& [name, is_dir, ext] : cases) EXPECT_EQ(lower_extension(name, is_dir), ext) << name;
}

TEST(SearchReplyJson, KeysInOrderAndNullForAbsentValues) {
    SearchReply reply;
    reply.results.push_back({4, "Q3 \"Report\".docx", "/home/ann/Documents/Q3 \"Report\".docx", "Documents", "docx",
                             false, 1700000000.5, std::string("the «report» of\tQ3")});
    // The smallest 64-bit value is written as a subtraction because 9223372036854775808 does not
    // fit the signed type before the minus is applied. The time 0.0 is a real value here and must
    // come out as 0.0, not null.
    reply.results.push_back({-9223372036854775807 - 1, "photos", "/home/ann/photos", "Home folder", "", true, 0.0,
                             std::nullopt});
    // JSON has no NaN, so a time that is not a number has to become null.
    reply.results.push_back({9223372036854775807, "a\\b", "/x/a\\b", "/x", "", false,
                             std::numeric_limits<double>::quiet_NaN(), std::nullopt});
    reply.correction = "q3 report";
    reply.elapsed_ms = 1.25;
    // The exact text is compared because a parser would hide a changed key order. Inside the raw
    // strings \t and \" are two characters each, which is the escaped form expected in the output.
    EXPECT_EQ(search_reply_to_json(reply),
              R"({"results":[)"
              R"({"id":4,"name":"Q3 \"Report\".docx","path":"/home/ann/Documents/Q3 \"Report\".docx",)"
              R"("folder":"Documents","ext":"docx","is_dir":false,"mtime":1700000000.5,)"
              R"("snippet":"the «report» of\tQ3"},)"
              R"({"id":-9223372036854775808,"name":"photos","path":"/home/ann/photos","folder":"Home folder",)"
              R"("ext":"","is_dir":true,"mtime":0.0,"snippet":null},)"
              R"({"id":9223372036854775807,"name":"a\\b","path":"/x/a\\b","folder":"/x","ext":"",)"
              R"("is_dir":false,"mtime":null,"snippet":null}],)"
              R"("correction":"q3 report","elapsed_ms":1.25})");

    EXPECT_EQ(search_reply_to_json(SearchReply{}), R"({"results":[],"correction":null,"elapsed_ms":0.0})");
}

TEST(JsonText, NumbersReadBackAsTheSameValue) {
    const double values[] = {0.0,     -0.0, 1.0,     0.1,     1700000000.123456,  1e21, 1.5e300,
                             5e-324,  -2.5, 1e-7,    123456789012345678.0, 3.0, 60.0 * 86400};
    for (double v : values) {
        std::string out;
        append_json_double(out, v);
        const auto back = nlohmann::json::parse(out);
        // The parser reads "1" as an integer, so whole values need a fraction or an exponent, as
        // in "1.0", to come back as floating point.
        ASSERT_TRUE(back.is_number_float()) << out;
        EXPECT_EQ(back.get<double>(), v) << out;
        // -0.0 == 0.0 holds, so the comparison above cannot notice a lost sign.
        EXPECT_EQ(std::signbit(back.get<double>()), std::signbit(v)) << out;
    }
    // Plain notation reaches from 0.000001 up to 1e20; 1e-7 and 1e21 already use an exponent,
    // written with at least two digits.
    const std::pair<double, const char*> forms[] = {
        {1600000000.0, "1600000000.0"}, {1700000000.25, "1700000000.25"}, {0.000001, "0.000001"},
        {1e-7, "1e-07"}, {1e21, "1e+21"}, {1e20, "100000000000000000000.0"}, {-0.0, "-0.0"}, {0.1, "0.1"}};
    for (const auto& [v, text] : forms) {
        std::string out;
        append_json_double(out, v);
        EXPECT_EQ(out, text);
    }
    for (double v : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()}) {
        std::string out;
        append_json_double(out, v);
        EXPECT_EQ(out, "null");
    }
}

TEST(JsonText, StringsAreAlwaysValidJson) {
    std::string out;
    // The length counts the 11 bytes after the escapes are resolved. The slash and 0x7f pass
    // through as they are, while the other control characters are escaped.
    append_json_string(out, std::string("a\x01\x1f\"\\\n\r\b\f/\x7f", 11));
    EXPECT_EQ(out, R"("a\u0001\u001f\"\\\n\r\b\f/)" "\x7f\"");
    out.clear();
    // Without the length 6 the string would end at the embedded zero byte. 0xc3 opens a two-byte
    // sequence but y cannot continue it, so 0xc3 alone is replaced and y survives.
    append_json_string(out, std::string("x\xff\xc3y\0z", 6));
    EXPECT_EQ(out, "\"x\xEF\xBF\xBD\xEF\xBF\xBDy\\u0000z\"");
    // Ten bytes: x, two replacement characters of three bytes each, y, the zero byte and z.
    EXPECT_EQ(nlohmann::json::parse(out).get<std::string>(), std::string("x\xEF\xBF\xBD\xEF\xBF\xBDy\0z", 10));
}
