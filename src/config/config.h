// The configuration file: one `key = value` file holding every setting of the dashboard.
// `Load` finds it (-config, CONFIG_FILE, or the default of the program's layout), parses and
// validates it. A program run from its build directory writes a commented default on the first
// run and replaces a plain-text sign-in password by its bcrypt hash in the file; an installed one
// never writes its configuration (the file is root's, mode 0640, group palisor): a missing file
// and a plain password are errors that say what to run.
//
//   palisor::config::UseLayout(palisor::config::Layout::Installed);
//   auto config = palisor::config::Load();
//   if (!config) {
//       if (config.error().as<FirstRunError>()) { /* default file written: tell the operator */ }
//   }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/network.h"

namespace palisor::config {

// The settings of the configuration file, built once by `Load` and read-only afterwards, so the
// request handlers may share one instance without locking.
struct Config {
    std::string Port;                 // listen address, handed to the HTTP server unchanged
    std::string CrowdSecAPIURL;       // base URL of the Local API; request paths are appended
    std::string CrowdSecAPILogin;     // machine login at the Local API
    std::string CrowdSecAPIPassword;  // machine password, sent unchanged at the Local API sign-in
    std::string CscliPath;            // the cscli tool
    std::string UIUsername;           // the one user name that may sign in
    std::string UIPassword;           // a bcrypt hash once `Load` has succeeded
    std::string UISessionSecret;      // HMAC key of the session cookie, at least 32 bytes
    int64_t PollIntervalSec = 15;     // seconds between the dashboard's live updates
    int64_t StaleAfterMinutes = 60;   // a bouncer's pull or a machine's heartbeat older than this is stale
    int64_t MaxEngineAnswerMB = 64;   // the largest answer taken from the engine, in megabytes
    bool CookieSecure = false;        // cookie_secure: a TLS proxy stands in front
    std::string TLSCertFile;          // PEM certificate chain: HTTPS when set (with TLSKeyFile)
    std::string TLSKeyFile;           // PEM private key of TLSCertFile
    // Proxies whose X-Forwarded-For names the client (`trusted_proxies`: addresses and networks
    // separated by commas or spaces); empty: every peer is the client.
    std::vector<IPNetwork> TrustedProxies;
    // A file every line of the audit trail is appended to too (`audit_log`); empty: none.
    std::string AuditLog;
    // The host names and addresses the dashboard answers for (`public_hosts`, separated by commas
    // or spaces), each as hostName (base/network.h) writes it; empty: the defaults of the
    // listener (middleware::DefaultPublicHosts).
    std::vector<std::string> PublicHosts;
    // The memory that connections not signed in may hold together, in megabytes
    // (`max_unauthenticated_memory_mb`); beyond it the oldest of them are cut.
    int64_t MaxUnauthenticatedMemoryMB = 64;
    // The engine's own program, run for its configuration test after an allowlist change and
    // before a reload (`crowdsec_path`).
    std::string CrowdsecPath = "/usr/bin/crowdsec";
    // How Palisor reloads the engine (`engine_reload`): "systemd" (systemctl reload crowdsec),
    // "off" (the pages name the command instead), or the absolute path of the engine's pid file.
    std::string EngineReload = "systemd";
    log::Level LogLevel = log::Level::Info;                  // `log_level`
    log::AccessLogMode AccessLog = log::AccessLogMode::All;  // `access_log`

    // True when the session cookie must carry Secure (sent over HTTPS only): Palisor serves HTTPS
    // itself, or `cookie_secure` says a TLS proxy stands in front.
    bool SessionCookieSecure() const { return CookieSecure || !TLSCertFile.empty(); }

    // True when `plaintext` is the sign-in password. Against a bcrypt hash the hasher decides
    // (constant-time comparison of the computed hash); against a plain stored value every byte is
    // compared without stopping early.
    bool VerifyUIPassword(std::string_view plaintext) const;

    // True when something exists at `CscliPath` (neither its kind nor its permissions are tested).
    bool CscliAvailable() const;
};

// The warning for a TLS private key file that users other than its owner and group may read
// ("tls_key_file FILE may be read by other users (mode 0644): ..."), or nothing (no such file,
// or a mode that keeps others out; a group such as Debian's ssl-cert may read keys).
std::optional<std::string> TLSKeyFileWarning(const std::string& keyFile);

// The payload of the error `Load` returns after it has written the default file.
struct FirstRunError {
    std::string Path;
};

// Where the program runs from (program::InBuildTree tells), which chooses the default file and
// whether the program may write its configuration. Tests and other library users get BuildTree.
enum class Layout { BuildTree, Installed };
void UseLayout(Layout layout);
Layout CurrentLayout();

// The file of an installed program, and of one in its build directory (in the working directory).
inline constexpr std::string_view InstalledConfigFile = "/etc/palisor/palisor.conf";
inline constexpr std::string_view BuildTreeConfigFile = "app_config.conf";
// cscli_path when the file names none.
inline constexpr std::string_view DefaultCscliPath = "/usr/local/bin/cscli";
// The service's user and group: an installed file is root's, readable by this group.
inline constexpr std::string_view ServiceGroup = "palisor";

// The file of the current layout when neither -config nor CONFIG_FILE names one.
std::string DefaultConfigFile();

// The file named by -config; it comes before CONFIG_FILE. Set once, before any other call.
void UseConfigFile(std::string path);

// The -config file when given, else the value of CONFIG_FILE when set and non-empty, else
// DefaultConfigFile().
std::string ConfigFile();

// The warning a configuration file of mode `mode` and group `gid` deserves, or nullopt: it holds
// the machine password and the session secret, so no other user may read it. The owner alone, or
// the owner and the service's group reading (0640 with group palisor, or the group of this
// process), pass.
std::optional<std::string> FileModeProblem(const std::string& path, unsigned mode, unsigned gid);

// Reads the configuration as described above. On the first run the error carries a
// `FirstRunError` payload; every other error is a text meant for the operator.
Result<Config> Load();

// The error of an installed program whose file is missing, and of one whose ui_password is plain
// text: both say what to run.
std::string MissingFileMessage(const std::string& path);
std::string PlainPasswordMessage(const std::string& path);

// Parses and validates the file at `path` as `Load` does, without writing anything: no first-run
// file, and a plain-text `UIPassword` stays as it is.
Result<Config> Read(const std::string& path);

// The entries of a `public_hosts` value (separated by commas or white space) as hostName writes
// them; an IPv6 address may come with or without brackets. Fails on the first entry that is no
// host, naming it.
Result<std::vector<std::string>> parsePublicHosts(std::string_view text);

// A stand-in for the sign-in hash, checked instead of it when the posted user name is wrong, so
// that a wrong name costs what a wrong password costs: a bcrypt hash of the same variant and cost
// as `like` (the default ones when `like` is not a bcrypt hash), with a random salt and a random
// digest that no password produces. Making it hashes nothing.
Result<std::string> DecoyHash(std::string_view like);

// True when bcrypt turns `plaintext` into `hash` (what VerifyUIPassword does against a hash).
bool VerifyPasswordHash(std::string_view plaintext, std::string_view hash);

// The bcrypt hash ("$2a$10$...", 60 characters) of `password`. Passwords longer than 72 bytes are
// refused rather than silently truncated, and so are passwords holding a NUL byte, which the
// hasher would cut short.
Result<std::string> HashPassword(std::string_view password);

}  // namespace palisor::config
