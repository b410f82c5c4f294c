// The bouncers and machines pages: listing, registering a bouncer (its key shown once, on the
// page the registration redirects to), deleting bouncers and machines, validating machines; all
// through cscli.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "handlers/helpers.h"
#include "handlers/key_reveals.h"

namespace palisor::handlers {

class BouncersHandler : public PageHandler {
public:
    explicit BouncersHandler(Deps d) : PageHandler(std::move(d)), reveals(std::make_shared<KeyReveals>()) {}
    void List(http::ResponseWriter& w, http::Request& r) const;
    // POST /bouncers/add: registers the bouncer, holds its key for this session and redirects
    // (303) to GET /bouncers/new?ticket=..., which shows the key once.
    void Add(http::ResponseWriter& w, http::Request& r) const;
    void NewKey(http::ResponseWriter& w, http::Request& r) const;
    void Delete(http::ResponseWriter& w, http::Request& r) const;

private:
    // The answer to a registration whose key did not come: what became of the bouncer (a check of
    // the engine when the answer did not say), recorded and flashed.
    void reportLostKey(http::ResponseWriter& w, http::Request& r, const std::string& name,
                       const crowdsec::WriteOutcome& outcome) const;

    std::shared_ptr<KeyReveals> reveals;
};

// How long the machine cscli signs in with, once learned, is trusted before it is read again, and
// how soon a failed attempt to learn it is tried again.
inline constexpr std::chrono::minutes ClientLoginReuse{5};
inline constexpr std::chrono::seconds ClientLoginRetry{30};

class MachinesHandler : public PageHandler {
public:
    // `palisorMachine` is Palisor's own Local API login (crowdsec_api_login).
    MachinesHandler(Deps d, std::string palisorMachine);
    void List(http::ResponseWriter& w, http::Request& r) const;
    // Refuses the machines the dashboard depends on (see ownMachines).
    void Delete(http::ResponseWriter& w, http::Request& r) const;
    void Validate(http::ResponseWriter& w, http::Request& r) const;

private:
    // The machines whose deletion would cut Palisor off the engine, by id, with whose they are:
    // Palisor's own, and the one cscli signs in with (learned from the engine's configuration,
    // see CLIClient::ClientLogin). While cscli's cannot be learned, `cscliKnown` is false: any
    // machine could be it, and none is deleted.
    struct OwnMachines {
        std::map<std::string, std::string> byId;
        bool cscliKnown = true;
    };
    OwnMachines ownMachines(const Context& ctx) const;

    struct ClientLoginCache {
        std::mutex mu;
        std::optional<std::string> login;
        std::chrono::steady_clock::time_point readAt{};
        bool tried = false;
    };

    std::string palisorMachine;
    std::shared_ptr<ClientLoginCache> clientLogin = std::make_shared<ClientLoginCache>();
};

BouncersHandler NewBouncersHandler(Deps deps);
MachinesHandler NewMachinesHandler(Deps deps, std::string palisorMachine);

}  // namespace palisor::handlers
