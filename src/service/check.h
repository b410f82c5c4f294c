// The configuration check behind `palisor -check-config`, meant for the unit's ExecStartPre=: it
// says whether the dashboard can start with the file, without writing anything (no first-run
// file, no hashing of a plain password into the file) and without contacting the Local API.
//
//   CheckReport report = CheckConfig("/etc/palisor/palisor.conf");
//   for (const auto& warning : report.warnings) log::warn(warning);
//   if (report.failure) ... report.failure->text() ...
//
// A failure is what would stop the start-up or leave the dashboard unusable (an installed program
// also refuses a missing file and a plain password: it never writes its configuration):
//   - the file is missing, does not parse, or lacks a required value (the start-up's own words);
//   - `port` is not a listen address the server takes, or cannot be taken now (another program
//     holds it, no interface has the address);
//   - `crowdsec_api_url` is not an http or https URL with a host;
//   - `ui_password` looks like a bcrypt hash but is not a well-formed one (nobody could sign in),
//     or is a plain password the hasher refuses.
// A warning is what starts but is likely not what the operator wants: a plain password (hashed
// at the next start, and lost if the file is not writable), a `crowdsec_api_url` ending in "/"
// (the Local API answers 404 to "//v1/..."), a privileged port without CAP_NET_BIND_SERVICE, a
// missing or non-executable `cscli_path`, cscli without the rights for the commands of the engine's
// owner (CheckOptions), a file that other users may read (0640 with the service's group is fine),
// an `audit_log` that cannot be written (or created) here, that other users may read, whose file
// system is nearly full, or that says change lines are missing from it (lines that are not whole
// records, the trail's own records of lines it could not write).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace palisor::service {

struct CheckReport {
    std::optional<Error> failure;
    std::vector<std::string> warnings;
};

struct CheckOptions {
    // Also run the owner's cscli read (the bouncer list) as this process would, through the
    // helper's socket when it listens: a refusal for want of rights is a warning. -check-config
    // does, as the service's user; the setup, as root, learns nothing from it.
    bool cscliRights = false;
    // Also take the listen address and give it back, as the server would: -check-config does;
    // the setup, whose file is not served yet, and tests that share ports do not.
    bool takePort = false;
};

CheckReport CheckConfig(const std::string& path, const CheckOptions& options = {});

// The -check-config command on config::ConfigFile(): logs every warning, then either
// "configuration error: REASON" (returns 1) or "configuration PATH is valid" (returns 0).
int RunCheckConfig();

// True for a well-formed bcrypt hash: "$2a$", "$2b$" or "$2y$", a cost of 04 to 31, "$", then 53
// characters of bcrypt's alphabet (60 in all).
bool isWellFormedBcryptHash(std::string_view value);

}  // namespace palisor::service
