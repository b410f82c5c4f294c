// What an allowlist entry means on the other pages: whether a value is allowlisted and by which
// entry (the ban forms, the address and alert pages), and the active decisions that the engine
// enforces on allowlisted values anyway (a manual ban, another agent, the community blocklist:
// whitelist parsers stop only the engine's own detections), which the dashboard and the address
// page flag with their removal.
//
//   AllowlistNote note = allowlistNote(view.get(), "192.0.2.7");
//   if (note.Allowlisted) ... note.Words ...   // "192.0.2.7 is allowlisted by 192.0.2.0/24 (office) in
//   palisor/allowlist" auto flagged = allowlistedDecisions(*index, view->Matcher, now, 10);
#pragma once

#include <boost/describe.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/network.h"
#include "crowdsec/allowlist.h"
#include "crowdsec/snapshot.h"
#include "handlers/engine_state.h"

namespace palisor::handlers {

// The entry that allowlists a value, in words.
struct AllowlistNote {
    bool Allowlisted = false;  // an entry holds every address of the value
    bool Overlaps = false;     // else: the value (a range) holds allowlisted addresses
    bool Own = false;          // the entry is Palisor's (it can be removed on the Allowlist page)
    std::string Entry;         // the entry's value
    std::string Parser;
    std::string Reason;
    std::string Words;  // the sentence the pages show
};
BOOST_DESCRIBE_STRUCT(AllowlistNote, (), (Allowlisted, Overlaps, Own, Entry, Parser, Reason, Words))

// The note of `value` (an address or range in any form; anything else is never allowlisted).
AllowlistNote allowlistNote(const WhitelistView* view, std::string_view value);

// An active decision on a value an allowlist entry holds.
struct AllowlistedDecision {
    int64_t ID = 0;
    std::string Value;
    std::string Type;
    std::string Origin;
    std::string Scenario;
    std::string TimeLeft;
    std::string Entry;  // the entry that holds the value (or that the range holds)
    std::string Parser;
    bool Overlaps = false;  // a range decision that holds the entry, not the other way round
};
BOOST_DESCRIBE_STRUCT(AllowlistedDecision, (), (ID, Value, Type, Origin, Scenario, TimeLeft, Entry, Parser, Overlaps))

// Some of a list, and how long the whole is.
struct AllowlistedDecisions {
    std::vector<AllowlistedDecision> shown;  // the first `cap`, in the index's order
    int64_t total = 0;
    std::vector<int64_t> ids;  // every one of them (for a removal)
};

// The active, enforced (not simulated) decisions at `now` on values that `matcher` allowlists, or
// (ranges) that hold an allowlisted address.
AllowlistedDecisions allowlistedDecisions(const crowdsec::AlertIndex& index, const crowdsec::AllowlistMatcher& matcher,
                                          crowdsec::EngineTime now, size_t cap);
// The same for the decisions on values that `network` holds (what a new entry covers).
AllowlistedDecisions decisionsWithin(const crowdsec::AlertIndex& index, const IPNetwork& network,
                                     crowdsec::EngineTime now, size_t cap);

}  // namespace palisor::handlers
