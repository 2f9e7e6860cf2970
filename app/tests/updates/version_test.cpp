#include <gtest/gtest.h>

#include "updates/version.h"

namespace nalvo::updates {
namespace {

int cmp(const std::string& a, const std::string& b) {
    Result<Version> va = parse_version(a), vb = parse_version(b);
    EXPECT_TRUE(va.ok()) << a;
    EXPECT_TRUE(vb.ok()) << b;
    if (!va || !vb) return 99;
    return compare_versions(*va, *vb);
}

// The releases an endpoint may offer against the running 1.1.0: only a
// higher version counts as an update.
TEST(Version, OnlyAHigherReleaseThanTheRunningOneIsAnUpdate) {
    struct Case {
        const char* offered;
        bool update;
    } cases[] = {
        {"1.1.0", false},       {"1.0.9", false},         {"1.1.0-rc.1", false}, {"1.1.1", true},
        {"1.2.0", true},        {"2.0.0", true},          {"0.9.99", false},     {"1.1.1-alpha", true},
        {"1.10.0", true},       {"1.1.0+build.7", true},  {"1.0.10", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offered);
        EXPECT_EQ(cmp(c.offered, "1.1.0") > 0, c.update);
    }
}

TEST(Version, OrdersThePartsOneAfterTheOther) {
    // Each version is lower than the next.
    const char* ascending[] = {
        "0.0.1",
        "0.1.0",
        "1.0.0-0",
        "1.0.0-1",
        "1.0.0-2",
        "1.0.0-10",           // numeric identifiers numerically
        "1.0.0-alpha",        // numeric below alphanumeric
        "1.0.0-alpha.1",      // a longer list after its prefix
        "1.0.0-alpha.beta",
        "1.0.0-beta",
        "1.0.0-beta.2",
        "1.0.0-beta.11",
        "1.0.0-rc.1",
        "1.0.0",              // no pre-release above any pre-release
        "1.0.0+1",            // no build metadata below any
        "1.0.0+2",
        "1.0.0+10",
        "1.0.0+a",
        "1.0.1",
        "1.2.0",
        "1.10.0",
        "2.0.0",
        "18446744073709551616.0.0",  // beyond 64 bits
        "99999999999999999999999.0.0",
    };
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        SCOPED_TRACE(std::string(ascending[i]) + " < " + ascending[i + 1]);
        EXPECT_LT(cmp(ascending[i], ascending[i + 1]), 0);
        EXPECT_GT(cmp(ascending[i + 1], ascending[i]), 0);
    }
    EXPECT_EQ(cmp("1.2.3-rc.1+b.5", "1.2.3-rc.1+b.5"), 0);
    EXPECT_NE(cmp("1.0.0+01", "1.0.0+1"), 0);  // different build identifiers are not equal
}

TEST(Version, RefusesTextThatIsNoVersion) {
    for (const char* text : {"", "1", "1.1", "1.1.0.0", "v1.1.0", " 1.1.0", "1.1.0 ", "01.1.0", "1.01.0",
                             "1.1.00", "1.1.0-", "1.1.0+", "1.1.0-rc..1", "1.1.0-01", "1.1.0-rc_1", "1.1.0+b!",
                             "1.-1.0", "a.b.c", "1.1.0-rc.1+", "1..0"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_version(text).ok());
    }
    Result<Version> v = parse_version("1.2.3-rc.01a.7+001.x");  // leading zeros are fine in alphanumerics and builds
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "01a", "7"}));
    EXPECT_EQ(v->build, (std::vector<std::string>{"001", "x"}));
}

}  // namespace
}  // namespace nalvo::updates
