// The pages an operator investigates from: one alert in full (/alerts/ID), everything that concerns
// one address, range or country (/ip/VALUE), and the top bar's search that opens either. Their
// actions: unban every active decision on a value, and give a decision another duration.
//
//   GET  /alerts/42             the alert, its events with their meta, its decisions (capped)
//   GET  /ip/192.0.2.7          alerts and active decisions of every origin on it, ranges holding it
//   GET  /search?q=...          303 to /ip/VALUE, or to /alerts?scenario=... for anything else
//   POST /ip/unban?value=V      deletes every active decision on V (cscli, one id at a time)
//   POST /ip/retime?value=V     id, duration: the same decision again for the new duration
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "handlers/helpers.h"

namespace palisor::handlers {

// A value the address page takes, as the engine writes it in a decision.
struct InspectTarget {
    std::string value;  // a country code in capitals
    std::string scope;  // "Ip", "Range" or "Country"
    std::string kind;   // "address", "range" or "country"
};

// The target a text names: an IP address, a CIDR range, or two ASCII letters (a country, in
// either case); nullopt for anything else.
std::optional<InspectTarget> inspectTarget(std::string_view text);

class InspectHandler : public PageHandler {
public:
    using PageHandler::PageHandler;
    void Alert(http::ResponseWriter& w, http::Request& r) const;
    void Address(http::ResponseWriter& w, http::Request& r) const;
    void Search(http::ResponseWriter& w, http::Request& r) const;
    void Unban(http::ResponseWriter& w, http::Request& r) const;
    void Retime(http::ResponseWriter& w, http::Request& r) const;
};

InspectHandler NewInspectHandler(Deps deps);

}  // namespace palisor::handlers
