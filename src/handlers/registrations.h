// The bouncers and machines pages: listing, registering a bouncer (its key shown once, in the
// answer to the POST), deleting bouncers and machines, validating machines; all through cscli.
#pragma once

#include "handlers/helpers.h"

namespace palisor::handlers {

class BouncersHandler {
public:
    explicit BouncersHandler(Deps d) : deps(std::move(d)) {}
    void List(http::ResponseWriter& w, http::Request& r) const;
    void Add(http::ResponseWriter& w, http::Request& r) const;
    void Delete(http::ResponseWriter& w, http::Request& r) const;

private:
    Deps deps;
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
