// Address and network texts: parsing, containment and the one canonical text of each.
#include <gtest/gtest.h>

#include "base/network.h"

namespace palisor {
namespace {

// IPv4-mapped IPv6 texts must come out as the plain IPv4 address: in ::FFFF:C000:0207 the last two
// groups are the bytes C0 00 02 07, which are 192, 0, 2 and 7.
TEST(CanonicalAddress, EveryTextOfAnAddressHasOne) {
    struct Case {
        std::string_view text, canonical;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"192.0.2.7", "192.0.2.7"},
             {"::ffff:192.0.2.7", "192.0.2.7"},
             {"::FFFF:C000:0207", "192.0.2.7"},
             {"0:0:0:0:0:ffff:192.0.2.7", "192.0.2.7"},
             {"2001:DB8::5", "2001:db8::5"},
             {"2001:0db8::5", "2001:db8::5"},
             {"2001:0db8:0000:0000:0000:0000:0000:0005", "2001:db8::5"},
             {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},       // the longest run of zeros
             {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
             {"::", "::"},
             {"::1", "::1"},
         }) {
        // A refused text is read as "-", which equals no canonical text in the list, so it shows
        // up as a mismatch instead of reading an empty optional.
        EXPECT_EQ(canonicalAddress(c.text).value_or("-"), c.canonical) << c.text;
    }
    // A prefix length makes a text a network, a zone ties it to an interface, and brackets belong
    // to host fields, so none of these is an address here.
    for (std::string_view bad : {"", "01.2.3.4", "1.2.3", "1.2.3.4/32", "2001:db8::5%eth0", "[::1]",
                                 "02001:db8::", " 192.0.2.7", "1:2:3:4:5:6:7:8:9"}) {
        EXPECT_FALSE(canonicalAddress(bad)) << bad;
    }
}

TEST(CanonicalNetwork, EveryTextOfANetworkHasOne) {
    struct Case {
        std::string_view text, canonical;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"192.0.2.0/24", "192.0.2.0/24"},
             {"192.0.2.4/024", "192.0.2.0/24"},
             {"192.0.2.4/32", "192.0.2.4/32"},
             {"10.1.2.3/8", "10.0.0.0/8"},
             {"::ffff:192.0.2.0/120", "192.0.2.0/24"},
             {"2001:DB8:1::7/48", "2001:db8:1::/48"},
             {"::/0", "::/0"},
             {"0.0.0.0/0", "0.0.0.0/0"},
         }) {
        EXPECT_EQ(canonicalNetwork(c.text).value_or("-"), c.canonical) << c.text;
    }
    // The length may have three digits at most, so /024 passes above and /0024 fails here. A
    // mapped network of /64 ends before bit 96 and covers no IPv4 range.
    for (std::string_view bad : {"192.0.2.0", "192.0.2.0/33", "192.0.2.0/", "192.0.2.0/+8", "192.0.2.0/-8",
                                 "192.0.2.0/0024", "::ffff:192.0.2.0/64", "x/8"}) {
        EXPECT_FALSE(canonicalNetwork(bad)) << bad;
    }
}

TEST(SameAddressText, ComparesWhatTheTextsName) {
    EXPECT_TRUE(sameAddressText("2001:DB8::5", "2001:db8::5"));
    EXPECT_TRUE(sameAddressText("::ffff:192.0.2.7", "192.0.2.7"));
    EXPECT_TRUE(sameAddressText("192.0.2.4/024", "192.0.2.0/24"));
    // Texts that are neither address nor network are compared byte for byte, so their case counts.
    EXPECT_TRUE(sameAddressText("DE", "DE"));
    EXPECT_FALSE(sameAddressText("192.0.2.7", "192.0.2.70"));
    EXPECT_FALSE(sameAddressText("192.0.2.0/24", "192.0.2.0/25"));
    EXPECT_FALSE(sameAddressText("192.0.2.7/32", "192.0.2.7"));  // a range is not its address
    EXPECT_FALSE(sameAddressText("de", "DE"));
}

TEST(HostName, TheHostOfAHostFieldValue) {
    struct Case {
        std::string_view value, name;
    };
    // The port and a final dot go and letters become lower case. An IPv6 address keeps its
    // brackets, but a mapped one turns into IPv4 and loses them.
    for (const Case& c : std::initializer_list<Case>{{"Example.ORG:8080", "example.org"},
                                                     {"example.org.", "example.org"},
                                                     {"[2001:DB8::1]:443", "[2001:db8::1]"},
                                                     {"[::ffff:127.0.0.1]", "127.0.0.1"},
                                                     {"192.0.2.7", "192.0.2.7"},
                                                     {"under_score", "under_score"}}) {
        auto name = hostName(c.value);
        EXPECT_EQ(name ? *name : "-", c.name) << c.value;
    }
    // Without brackets the colons of ::1 cannot be told from the one before a port.
    for (std::string_view bad : {"", " ", ".", "::1", "[::1", "[x]", "a b", "a/b", "a@b", "a:b", "a:1:2", "é.org"}) {
        EXPECT_FALSE(hostName(bad)) << bad;
    }
}

}  // namespace
}  // namespace palisor
