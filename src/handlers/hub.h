// The hub page: every item of the local hub index of one kind per tab, installed or not; one
// item's page (what it is, its state, what taints it, the collections that hold it, a
// collection's items); install, remove and upgrade of collections, parsers and scenarios, and a
// hub update followed by an upgrade; all through cscli. A change takes effect in the engine after
// a reload, which every success message says.
#pragma once

#include "handlers/helpers.h"

namespace palisor::handlers {

// What the engine needs after a hub change before it uses it; cscli says the same.
inline constexpr std::string_view ReloadNote = "The engine uses the change after a reload: systemctl reload crowdsec";

class HubHandler : public PageHandler {
public:
    using PageHandler::PageHandler;
    void List(http::ResponseWriter& w, http::Request& r) const;
    // GET /hub/item?kind=KIND&name=NAME.
    void Item(http::ResponseWriter& w, http::Request& r) const;
    void Install(http::ResponseWriter& w, http::Request& r) const;
    // A removal of an item that installed collections hold goes first to the item's page, which
    // says so and asks again (the form then carries confirm=dependents).
    void Remove(http::ResponseWriter& w, http::Request& r) const;
    void Upgrade(http::ResponseWriter& w, http::Request& r) const;
    void Update(http::ResponseWriter& w, http::Request& r) const;

private:
    void change(http::ResponseWriter& w, http::Request& r, crowdsec::HubAction action) const;
};

HubHandler NewHubHandler(Deps deps);

// The address of one item's page.
std::string hubItemURL(std::string_view kind, std::string_view name);

}  // namespace palisor::handlers
