// The bouncers and machines pages: listing, registering a bouncer (its key shown once, on the
// page the registration redirects to), deleting bouncers and machines, validating machines; all
// through cscli.
#pragma once

#include <memory>

#include "handlers/helpers.h"
#include "handlers/key_reveals.h"

namespace palisor::handlers {

class BouncersHandler {
public:
    explicit BouncersHandler(Deps d) : deps(std::move(d)), reveals(std::make_shared<KeyReveals>()) {}
    void List(http::ResponseWriter& w, http::Request& r) const;
    // POST /bouncers/add: registers the bouncer, holds its key for this session and redirects
    // (303) to GET /bouncers/new?ticket=..., which shows the key once.
    void Add(http::ResponseWriter& w, http::Request& r) const;
    void NewKey(http::ResponseWriter& w, http::Request& r) const;
    void Delete(http::ResponseWriter& w, http::Request& r) const;

private:
    Deps deps;
    std::shared_ptr<KeyReveals> reveals;
};

class MachinesHandler {
public:
    explicit MachinesHandler(Deps d) : deps(std::move(d)) {}
    void List(http::ResponseWriter& w, http::Request& r) const;
    void Delete(http::ResponseWriter& w, http::Request& r) const;
    void Validate(http::ResponseWriter& w, http::Request& r) const;

private:
    Deps deps;
};

BouncersHandler NewBouncersHandler(Deps deps);
MachinesHandler NewMachinesHandler(Deps deps);

}  // namespace palisor::handlers
