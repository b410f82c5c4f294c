// `palisor -setup` (and the palisor-setup helper): the first configuration on a machine that
// already runs the engine, as root. It reads the engine's Local API address from the engine's
// own configuration (through `cscli config show -o json`, which also merges config.yaml.local),
// registers Palisor's machine with `cscli machines add NAME --auto -f -` (cscli makes the random
// password and prints it on its standard output, never on a command line), makes a random
// sign-in password, and writes the configuration: the Local API URL, the machine's login and
// password, cscli_path, the sign-in password's bcrypt hash and, when the file has none, a fresh
// session secret. The plain sign-in password is handed back once, to be shown, and stored nowhere.
//
//   auto outcome = Setup(ctx, {.ConfigPath = "/etc/palisor/palisor.conf", .CscliPath = "/usr/bin/cscli",
//                              .Machine = "palisor"});
//   if (outcome) show(outcome->UIUsername, outcome->UIPassword);
//
// An existing file is filled in where it stands (comments, layout, owner and mode kept), but only
// while it is still unconfigured: a file holding a machine login, a machine password or a sign-in
// password is refused, untouched, and so is a file that does not parse. A missing file is
// created from the commented example of the package, root's and readable by the service user's
// group (0640) when that user exists, else 0600. When anything fails after the machine was registered, the machine is
// deleted again, so that a second run starts from the same state.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "config/detail.h"
#include "config/options.h"

namespace palisor::service {

// Each cscli run of the setup ends after this long (registering hashes a password at the engine).
inline constexpr std::chrono::seconds SetupCscliTimeout{60};
// Random bytes of the sign-in password, shown as twice as many hexadecimal characters.
inline constexpr size_t UIPasswordBytes = 16;
// The user the service runs as; a configuration file the setup creates is opened to its group.
inline constexpr std::string_view ServiceUser = "palisor";

struct SetupOptions {
    std::string ConfigPath;
    std::string CscliPath;  // absolute; also written as cscli_path
    std::string Machine;    // the machine name to register
    std::string Owner = std::string(ServiceUser);
};

struct SetupOutcome {
    std::string LapiURL;
    std::string Machine;
    std::string UIUsername;
    std::string UIPassword;             // plain text: show it once, keep it nowhere
    std::vector<std::string> Warnings;  // for instance the listen port being the Local API's
};

Result<SetupOutcome> Setup(const Context& ctx, const SetupOptions& options);

// The -setup command on config::ConfigFile(): runs Setup and prints the outcome and the sign-in
// password on standard output (0), or logs "setup: REASON" (1).
int RunSetup(const config::Options& options);

// The commented example configuration of the package (packaging/palisor.conf), built in.
std::string_view ExampleConfigText();

namespace detail {

// What the setup needs from `cscli config show -o json`.
struct EngineConfig {
    bool ServerEnabled = true;    // api.server.enable; an agent-only machine has it false
    std::string ListenURI;        // api.server.listen_uri, "127.0.0.1:8080"
    bool TLS = false;             // api.server.tls is set
    std::string CredentialsPath;  // api.client.credentials_path
};
Result<EngineConfig> parseEngineConfig(std::string_view json);

// The URL a local client reaches a server listening on `listenURI` with: a wildcard or empty
// host becomes the loopback address of its family ("0.0.0.0:8080" -> "http://127.0.0.1:8080",
// "[::]:8080" -> "http://[::1]:8080").
Result<std::string> listenURL(std::string_view listenURI, bool tls);

// The reader of flat YAML mappings, shared with the cscli operations (base/text.h).
using palisor::flatYamlValue;

// A Local API URL without the "/" at its end that request paths would double.
std::string trimURL(std::string_view url);

// The first of crowdsec_api_login, crowdsec_api_password and ui_password that holds a value: a
// file where one does is configured already.
std::optional<std::string> configuredKey(const config::detail::Values& values);

// `text` with `key = value` in place of its first `key` line, or with the line added at the end
// when there is none. Values holding line breaks, NUL bytes or white space at either end are
// refused: read back, they would not be the same value, or would add lines of their own.
Result<std::string> withValue(std::string_view text, std::string_view key, std::string_view value);

}  // namespace detail
}  // namespace palisor::service
