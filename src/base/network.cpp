// IP address and network text, through the system's inet_pton/inet_ntop.
#include "base/network.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/text.h"

namespace palisor {
namespace {

// The first 12 of the 16 bytes of an IPv4 address as held here; its own four bytes follow at
// offset 12. Both families therefore share one layout and one byte comparison.
constexpr std::array<uint8_t, 12> MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
// The bits of the mapped prefix, which an IPv4 prefix length leaves out.
constexpr int MappedPrefixBits = 96;
// Longer texts are no address ("ffff:...:255.255.255.255" has 45 characters).
constexpr size_t MaxAddressText = 64;

bool isMapped(const std::array<uint8_t, 16>& bytes) {
    return std::memcmp(bytes.data(), MappedPrefix.data(), MappedPrefix.size()) == 0;
}

}  // namespace

// An IPv4 address is printed from its last four bytes alone, so the mapped form never shows. The
// result is empty when inet_ntop fails, which canonicalAddress() turns into nullopt.
std::string IPAddress::text() const {
    char buffer[INET6_ADDRSTRLEN];
    const char* written = v4 ? ::inet_ntop(AF_INET, bytes.data() + MappedPrefix.size(), buffer, sizeof buffer)
                             : ::inet_ntop(AF_INET6, bytes.data(), buffer, sizeof buffer);
    return written == nullptr ? std::string() : std::string(written);
}

std::string IPNetwork::text() const { return base.text() + "/" + std::to_string(prefixLength); }

bool IPNetwork::contains(const IPAddress& address) const {
    // Without this test an IPv6 network of prefix 0 would contain every IPv4 address too, as no
    // byte would be compared.
    if (address.v4 != base.v4) return false;
    int bits = prefixLength + (base.v4 ? MappedPrefixBits : 0);
    size_t whole = static_cast<size_t>(bits / 8);
    if (std::memcmp(address.bytes.data(), base.bytes.data(), whole) != 0) return false;
    int rest = bits % 8;
    // This return also guards the index below: a full prefix gives 128 bits, so `whole` is 16, one
    // past the last byte.
    if (rest == 0) return true;
    auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
    return (address.bytes[whole] & mask) == (base.bytes[whole] & mask);
}

Result<IPAddress> parseIPAddress(std::string_view text) {
    auto fail = [&] { return Error("invalid IP address " + quote(text)); };
    if (text.empty() || text.size() > MaxAddressText) return fail();
    // inet_pton reads a C string, and a string_view need not end in a null byte.
    std::string terminated(text);
    IPAddress address;
    in_addr v4{};
    if (::inet_pton(AF_INET, terminated.c_str(), &v4) == 1) {
        std::memcpy(address.bytes.data(), MappedPrefix.data(), MappedPrefix.size());
        std::memcpy(address.bytes.data() + MappedPrefix.size(), &v4, sizeof v4);
        address.v4 = true;
        return address;
    }
    if (::inet_pton(AF_INET6, terminated.c_str(), address.bytes.data()) != 1) return fail();
    address.v4 = isMapped(address.bytes);
    return address;
}

Result<IPNetwork> parseIPNetwork(std::string_view text) {
    size_t slash = text.find('/');
    std::string_view addressText = text.substr(0, slash);
    PALISOR_ASSIGN_OR_RETURN(IPAddress address, parseIPAddress(addressText));
    // The prefix counts in the family the address is written in.
    bool writtenAsV6 = addressText.find(':') != std::string_view::npos;
    int writtenBits = writtenAsV6 ? 128 : 32;
    // The length when no prefix is written: the whole address, in the family it is held in rather
    // than the one it was typed in.
    int length = address.v4 ? 32 : 128;
    if (slash != std::string_view::npos) {
        std::string_view digits = text.substr(slash + 1);
        auto parsed = parseInt64(digits);
        // Three digits leave room for "128" and for leading zeros as in "024". Signs are refused
        // here, whatever parseInt64() makes of them.
        if (digits.empty() || digits.size() > 3 || digits[0] == '+' || digits[0] == '-' || !parsed ||
            *parsed > writtenBits) {
            return Error("invalid network " + quote(text));
        }
        length = static_cast<int>(*parsed);
        // A mapped IPv6 network whose prefix covers the mapping is the IPv4 network it maps.
        if (address.v4 && writtenAsV6) {
            if (length < MappedPrefixBits) return Error("invalid network " + quote(text));
            length -= MappedPrefixBits;
        }
    }
    IPNetwork network{address, length};
    int bits = length + (address.v4 ? MappedPrefixBits : 0);
    for (int bit = bits; bit < 128; ++bit) {
        network.base.bytes[static_cast<size_t>(bit / 8)] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
    }
    return network;
}

Result<std::vector<IPNetwork>> parseNetworkList(std::string_view text) {
    std::vector<IPNetwork> networks;
    for (std::string_view entry : listEntries(text)) {
        PALISOR_ASSIGN_OR_RETURN(IPNetwork network, parseIPNetwork(entry));
        networks.push_back(network);
    }
    return networks;
}

bool containsAddress(const std::vector<IPNetwork>& networks, const IPAddress& address) {
    for (const IPNetwork& network : networks) {
        if (network.contains(address)) return true;
    }
    return false;
}

std::optional<std::string> canonicalAddress(std::string_view text) {
    auto address = parseIPAddress(text);
    if (!address) return std::nullopt;
    std::string canonical = address->text();
    if (canonical.empty()) return std::nullopt;
    return canonical;
}

std::optional<std::string> canonicalNetwork(std::string_view text) {
    // parseIPNetwork() would take an address alone as a network of one address, so the slash is
    // required here.
    if (text.find('/') == std::string_view::npos) return std::nullopt;
    auto network = parseIPNetwork(text);
    if (!network) return std::nullopt;
    return network->text();
}

bool sameAddressText(std::string_view value, std::string_view canonical) {
    if (value == canonical) return true;
    bool range = value.find('/') != std::string_view::npos;
    if (!range && value.find(':') == std::string_view::npos) return false;
    std::optional<std::string> other = range ? canonicalNetwork(value) : canonicalAddress(value);
    return other && *other == canonical;
}

namespace {

// The longest host name DNS allows.
constexpr size_t MaxHostNameBytes = 255;
// A port of at most five digits (its value is not checked: the listener's port is what counts).
constexpr size_t MaxPortDigits = 5;

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// No digits at all pass as well, so "name:" and "[::1]:" are accepted.
bool isPort(std::string_view digits) {
    if (digits.size() > MaxPortDigits) return false;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

Result<std::string> hostName(std::string_view value) {
    std::string_view text = value;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    auto malformed = [&] { return Error("malformed host " + quote(value)); };
    if (text.empty()) return malformed();
    if (text.front() == '[') {
        size_t close = text.find(']');
        if (close == std::string_view::npos) return malformed();
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty() && (rest.front() != ':' || !isPort(rest.substr(1)))) return malformed();
        auto address = canonicalAddress(text.substr(1, close - 1));
        if (!address || text.substr(1, close - 1).find(':') == std::string_view::npos) return malformed();
        if (address->find(':') == std::string::npos) return *address;  // IPv4, mapped
        return "[" + *address + "]";
    }
    size_t colon = text.find(':');
    std::string_view name = text.substr(0, colon);
    // The name ends at the first colon, so an IPv6 address without brackets fails here:
    // "2001:db8::1" leaves "db8::1" as its port.
    if (colon != std::string_view::npos && !isPort(text.substr(colon + 1))) return malformed();
    // One final dot is dropped before the length is checked, so it does not count towards the
    // limit; "." alone becomes empty and is refused.
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name.empty() || name.size() > MaxHostNameBytes) return malformed();
    for (char c : name) {
        if (!isNameChar(c)) return malformed();
    }
    return asciiLower(name);
}

}  // namespace palisor
