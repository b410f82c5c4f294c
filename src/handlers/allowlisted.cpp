// Allowlist entries as the other pages see them: notes on values, and decisions on allowlisted values.
#include "handlers/allowlisted.h"

#include <fmt/format.h>

#include <functional>

#include "handlers/format.h"

namespace palisor::handlers {
namespace {

// Words an allowlist rule as a sentence about one value, and picks from the alert index the
// decisions that a network test accepts. allowlistedDecisions and decisionsWithin each hand
// collect a callback that sees only a decision's network and answers with the entry's fields, or
// nullopt to pass it over. collect does the filtering, counting and capping, and fills in the
// remaining fields from the decision itself.
std::string entryWords(const crowdsec::AllowlistRule& rule) {
    std::string words = rule.Value;
    if (!rule.Reason.empty()) words += fmt::format(" ({})", rule.Reason);
    words += fmt::format(" in {}", rule.Parser);
    if (rule.Filtered) words += ", for the events its filter passes";
    return words;
}

// Every active, enforced decision of the index that `pick` gives a rule for.
AllowlistedDecisions collect(const crowdsec::AlertIndex& index, crowdsec::EngineTime now, size_t cap,
                             const std::function<std::optional<AllowlistedDecision>(const IPNetwork&)>& pick) {
    AllowlistedDecisions out;
    for (const crowdsec::IndexedAlert& alert : index.alerts) {
        for (const crowdsec::IndexedDecision& d : *alert.decisions) {
            // A decision that ends exactly at `now` already counts as expired.
            if (d.until <= now || d.simulated) continue;
            auto network = crowdsec::networkOf(d.value);
            // A value that gives no network is dropped before the count, so `total` and `ids`
            // leave it out too.
            if (!network) continue;
            auto hit = pick(*network);
            if (!hit) continue;
            ++out.total;
            out.ids.push_back(d.id);
            // The cap limits only the detailed rows, so the loop goes on: with 25 hits and a cap
            // of 10, `shown` holds 10 while `total` and `ids` cover all 25.
            if (out.shown.size() >= cap) continue;
            hit->ID = d.id;
            hit->Value = d.value;
            hit->Type = index.text(d.type);
            hit->Origin = index.text(d.origin);
            hit->Scenario = index.text(d.scenario);
            hit->TimeLeft = timeLeft(d.until, now);
            out.shown.push_back(std::move(*hit));
        }
    }
    return out;
}

}  // namespace

AllowlistNote allowlistNote(const WhitelistView* view, std::string_view value) {
    if (view == nullptr) return {};
    auto note = [](const crowdsec::AllowlistRule& rule, std::string words) {
        // Filled by position: the two leading false values are Allowlisted and Overlaps, so the
        // order of the struct's fields matters here. The caller then sets one of them.
        return AllowlistNote{false, false, rule.Own, rule.Value, rule.Parser, rule.Reason, std::move(words)};
    };
    // Full cover is tried first, so a note never has both flags set.
    if (const crowdsec::AllowlistRule* rule = view->Matcher.covering(value)) {
        AllowlistNote covered = note(
            *rule, fmt::format("{} is allowlisted by {}: the engine raises no alert on it{}.", value, entryWords(*rule),
                               rule->Filtered ? "" : ", but a decision made by hand or received still applies"));
        covered.Allowlisted = true;
        return covered;
    }
    if (const crowdsec::AllowlistRule* rule = view->Matcher.overlapping(value)) {
        AllowlistNote overlapped =
            note(*rule, fmt::format("{} holds the allowlisted {}: a decision on the range applies to it too.", value,
                                    entryWords(*rule)));
        overlapped.Overlaps = true;
        return overlapped;
    }
    return {};
}

AllowlistedDecisions allowlistedDecisions(const crowdsec::AlertIndex& index, const crowdsec::AllowlistMatcher& matcher,
                                          crowdsec::EngineTime now, size_t cap) {
    if (matcher.empty()) return {};
    return collect(index, now, cap, [&](const IPNetwork& network) -> std::optional<AllowlistedDecision> {
        AllowlistedDecision hit;
        const crowdsec::AllowlistRule* rule = matcher.covering(network);
        // A range decision that holds an allowlisted address bans it too.
        if (rule == nullptr && network.prefixLength < (network.base.v4 ? 32 : 128)) {
            rule = matcher.overlapping(network.text());
            hit.Overlaps = rule != nullptr;
        }
        if (rule == nullptr) return std::nullopt;
        hit.Entry = rule->Value;
        hit.Parser = rule->Parser;
        return hit;
    });
}

AllowlistedDecisions decisionsWithin(const crowdsec::AlertIndex& index, const IPNetwork& network,
                                     crowdsec::EngineTime now, size_t cap) {
    // A single address (prefix 32 for v4, else 128) is shown by its base alone.
    std::string entry = network.prefixLength == (network.base.v4 ? 32 : 128) ? network.base.text() : network.text();
    return collect(index, now, cap, [&](const IPNetwork& value) -> std::optional<AllowlistedDecision> {
        if (!crowdsec::networkWithin(value, network)) return std::nullopt;
        AllowlistedDecision hit;
        hit.Entry = entry;
        hit.Parser = std::string(crowdsec::AllowlistParserName);
        return hit;
    });
}

}  // namespace palisor::handlers
