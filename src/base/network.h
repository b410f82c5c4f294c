// IP addresses and networks written as text, for the list of trusted proxies and for the values
// of decisions: "192.0.2.7", "2001:db8::1", "10.0.0.0/8", "fd00::/8". An IPv4 address written in
// IPv6's mapped form ("::ffff:192.0.2.7", as a dual-stack socket reports IPv4 peers) is the IPv4
// address. Every text of one address or network has one canonical text, so that values typed or
// stored in different forms compare as what they are.
//
//   auto proxies = parseNetworkList("127.0.0.1, 10.0.0.0/8");
//   auto peer = parseIPAddress("::ffff:10.1.2.3");
//   bool trusted = peer && containsAddress(*proxies, *peer);    // true
//   canonicalAddress("2001:0DB8::5");                           // "2001:db8::5"
//   canonicalNetwork("192.0.2.4/024");                          // "192.0.2.0/24"
//   hostName("Palisor.Example.org.:443");                       // "palisor.example.org"
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace palisor {

struct IPAddress {
    // IPv6 order; an IPv4 address is held in its mapped form (::ffff:a.b.c.d).
    std::array<uint8_t, 16> bytes{};
    bool v4 = false;

    // "192.0.2.7" or "2001:db8::1" (the usual compressed IPv6 form).
    std::string text() const;
    bool operator==(const IPAddress&) const = default;
};

struct IPNetwork {
    IPAddress base;        // host bits cleared
    int prefixLength = 0;  // counted in the address's own family: 0-32 for IPv4, 0-128 for IPv6

    bool contains(const IPAddress& address) const;
    // "BASE/PREFIX" with the base's text().
    std::string text() const;
    bool operator==(const IPNetwork&) const = default;
};

// An IPv4 dotted quad or an IPv6 address, nothing around it (no brackets, port or zone).
Result<IPAddress> parseIPAddress(std::string_view text);

// "ADDRESS/PREFIX", or an address alone for that one address. Host bits set below the prefix are
// cleared ("10.1.2.3/8" is 10.0.0.0/8).
Result<IPNetwork> parseIPNetwork(std::string_view text);

// Networks separated by commas and/or white space; an empty text gives an empty list. Fails on the
// first entry that is not a network, naming it.
Result<std::vector<IPNetwork>> parseNetworkList(std::string_view text);

bool containsAddress(const std::vector<IPNetwork>& networks, const IPAddress& address);

// The one text of the address `text` names: dotted decimal for IPv4 (a mapped IPv6 address
// included), for IPv6 the form of RFC 5952 (lower case, leading zeros dropped, the longest run of
// zero groups as "::"). nullopt when `text` is no address.
std::optional<std::string> canonicalAddress(std::string_view text);

// The one text of the network "ADDRESS/PREFIX" names: its first address in canonical form (host
// bits cleared), "/" and the prefix in decimal without leading zeros; a mapped IPv6 network
// that covers the mapping is its IPv4 network. nullopt for anything else, an address alone
// included.
std::optional<std::string> canonicalNetwork(std::string_view text);

// Whether `value`, an address or network as text in any form, names what `canonical` (the
// canonical text of an address or network) names. A plain IPv4 text that differs is not parsed:
// IPv4 has one text per address.
bool sameAddressText(std::string_view value, std::string_view canonical);

// The host of a Host field value ("name", "name:port", "[IPv6]" or "[IPv6]:port"; white space
// around it ignored) in its compared form: a name in lower case without a final dot, an IPv6
// address in its canonical text between brackets (an IPv4-mapped one as the IPv4 address). A
// name holds letters, digits, "-", "." and "_" only, at most 255 of them; a port is at most five
// digits. Fails for anything else: an empty value, an IPv6 address without brackets, "a b",
// "a/b", "a@b", a port that is no number.
Result<std::string> hostName(std::string_view value);

}  // namespace palisor
