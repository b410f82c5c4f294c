// Decoding of engine answers (JSON) into the records of records.h, by one set of rules:
// exact key first, then a case-insensitive match; unknown keys ignored; a missing key or null
// keeps the zero value; a value of the wrong JSON kind fails the whole answer with a message
// naming the key and the kinds; a top-level null is an empty list; a later duplicate key wins.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crowdsec/records.h"

namespace palisor::crowdsec {

// A JSON array of alert objects (the Local API's GET /v1/alerts answer).
Result<std::vector<Alert>> decodeAlerts(std::string_view json);

// The number of alerts decodeAlerts would return for `json`, failing exactly when it fails (with
// the same error), but building no records.
Result<size_t> countAlerts(std::string_view json);

// The same answer as listing rows: decisions counted (AlertRow::DecisionCount), events skipped;
// fails exactly when decodeAlerts fails.
Result<std::vector<AlertRow>> decodeAlertRows(std::string_view json);

// The same answer as alerts with their decisions and without their events.
Result<std::vector<AlertSummary>> decodeAlertSummaries(std::string_view json);

// One alert object (GET /v1/alerts/ID) as a listing row.
Result<AlertRow> decodeAlertRow(std::string_view json);

// One alert object (GET /v1/alerts/ID) in full, with at most `maxDecisions` of its decisions
// built (the first ones, in the answer's order); every decision is checked and counted, and those
// whose duration is positive counted as active.
Result<AlertDetail> decodeAlertDetail(std::string_view json, size_t maxDecisions);

// The first JSON value of a login answer (bytes after it are not read).
Result<LoginResponse> decodeLoginResponse(std::string_view json);

// `cscli decisions list -o json`: an array of decision objects, or of alert objects that hold
// their decisions in a "decisions" list (what the real engine prints); see decode.cpp.
Result<std::vector<Decision>> decodeDecisions(std::string_view json);

Result<std::vector<Bouncer>> decodeBouncers(std::string_view json);
Result<std::vector<Machine>> decodeMachines(std::string_view json);

// A hub listing: a JSON array of items, or an object whose member holds the array.
Result<std::vector<HubItem>> decodeHubItems(std::string_view json);

// `cscli KIND inspect NAME -o json`: one item object.
Result<HubItemDetail> decodeHubItemDetail(std::string_view json);

// {"machine_id":...,"password":...} (and "scenarios" only when not empty).
std::string encodeLoginRequest(const LoginRequest& request);

}  // namespace palisor::crowdsec
