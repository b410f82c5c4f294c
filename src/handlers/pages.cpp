// The sidebar navigation list and its icons.
#include "handlers/pages.h"

namespace palisor::handlers {
namespace {

// Every icon: 18 x 18 on a 24 x 24 view box, no fill, stroked in the current text colour.
std::string icon(std::string_view body) {
    // The two raw literals are joined into one opening tag, so the space before the first one's
    // closing delimiter must stay: it separates stroke-width from stroke-linecap. At 18 pixels for
    // 24 units, the 1.75 stroke comes out about 1.3 pixels wide.
    std::string svg =
        R"(<svg width="18" height="18" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.75" )"
        R"(stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">)";
    // The body goes in unescaped, so it has to be well-formed SVG markup; the callers here pass
    // literals only.
    svg.append(body).append("</svg>");
    return svg;
}

// Entries are filled by position: path, label, icon, divider. Path and Label are both strings, so
// swapping those fields in NavItem would still compile and exchange links with labels.
std::vector<NavItem> buildNav() {
    // The order here is the order of the returned list. Lines such as 12,17 to 12.01,17 are dots:
    // almost no length, but the round caps of the stroke make them visible.
    return {
        {"/", "Dashboard",
         icon(R"(<rect x="3" y="3" width="7" height="7" rx="1"/><rect x="14" y="3" width="7" height="7" rx="1"/>)"
              R"(<rect x="3" y="14" width="7" height="7" rx="1"/><rect x="14" y="14" width="7" height="7" rx="1"/>)"),
         false},
        {"/decisions", "Decisions", icon(R"(<path d="M12 3l8 3v6c0 5-3.5 8.5-8 9.5C7.5 20.5 4 17 4 12V6l8-3z"/>)"),
         false},
        {"/alerts", "Alerts",
         icon(R"(<path d="M10.3 3.9L2.4 17.6A2 2 0 0 0 4.1 20.6h15.8a2 2 0 0 0 1.7-3L13.7 3.9a2 2 0 0 0-3.4 0z"/>)"
              R"(<line x1="12" y1="9" x2="12" y2="13"/><line x1="12" y1="17" x2="12.01" y2="17"/>)"),
         false},
        {"/bouncers", "Bouncers",
         icon(R"(<rect x="2" y="4" width="20" height="13" rx="2"/><line x1="8" y1="21" x2="16" y2="21"/>)"
              R"(<line x1="12" y1="17" x2="12" y2="21"/>)"),
         true},
        {"/machines", "Machines",
         icon(R"(<rect x="3" y="3" width="18" height="8" rx="2"/><rect x="3" y="13" width="18" height="8" rx="2"/>)"
              R"(<line x1="7" y1="7" x2="7.01" y2="7"/><line x1="7" y1="17" x2="7.01" y2="17"/>)"),
         false},
        {"/hub", "Hub",
         icon(R"(<circle cx="12" cy="12" r="9"/><line x1="3" y1="12" x2="21" y2="12"/>)"
              R"(<path d="M12 3a14 14 0 0 1 0 18a14 14 0 0 1 0-18z"/>)"),
         true},
        {"/allowlist", "Allowlist",
         icon(R"(<path d="M12 3l8 3v6c0 5-3.5 8.5-8 9.5C7.5 20.5 4 17 4 12V6l8-3z"/>)"
              R"(<polyline points="8.5 12 11 14.5 15.5 9.5"/>)"),
         false},
        {"/engine", "Engine",
         icon(R"(<rect x="6" y="6" width="12" height="12" rx="2"/><line x1="9" y1="2" x2="9" y2="6"/>)"
              R"(<line x1="15" y1="2" x2="15" y2="6"/><line x1="9" y1="18" x2="9" y2="22"/>)"
              R"(<line x1="15" y1="18" x2="15" y2="22"/><line x1="2" y1="9" x2="6" y2="9"/>)"
              R"(<line x1="18" y1="9" x2="22" y2="9"/><line x1="2" y1="15" x2="6" y2="15"/>)"
              R"(<line x1="18" y1="15" x2="22" y2="15"/>)"),
         false},
        {"/metrics-ui", "Metrics",
         icon(R"(<line x1="6" y1="20" x2="6" y2="14"/><line x1="12" y1="20" x2="12" y2="4"/>)"
              R"(<line x1="18" y1="20" x2="18" y2="10"/>)"),
         false},
        {"/activity", "Activity", icon(R"(<circle cx="12" cy="12" r="9"/><polyline points="12 7 12 12 15.5 14"/>)"),
         false},
    };
}

}  // namespace

const std::vector<NavItem>& SidebarNav() {
    // Built on the first call and then shared; the language makes that initialisation run once
    // even when several threads arrive together. The list is const afterwards, so reading it needs
    // no lock, and the returned reference stays valid until static objects are destroyed at exit.
    static const std::vector<NavItem> nav = buildNav();
    return nav;
}

}  // namespace palisor::handlers
