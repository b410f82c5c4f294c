// The first configuration on a machine that runs the engine: read the engine's address, register
// the machine, write the file, and undo the registration when the file cannot be written.
#include "service/setup.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <pwd.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "crowdsec/cli.h"
#include "crowdsec/cli_errors.h"
#include "crowdsec/process.h"
#include "http/address.h"
#include "service/check.h"

namespace palisor::service {
namespace {

constexpr std::string_view DefaultUIUsername = "admin";
constexpr size_t SessionSecretBytes = 32;      // random bytes, written as 64 hexadecimal characters
constexpr size_t MinSessionSecretLength = 32;  // what the start-up requires
constexpr size_t PasswordBufferBytes = 16384;  // for getpwnam_r
constexpr mode_t ServiceFileMode = 0640;       // root's, read by the service's group

// The keys that make a file "configured": the setup never writes over them.
constexpr std::string_view ConfiguredKeys[] = {"crowdsec_api_login", "crowdsec_api_password", "ui_password"};

std::string joinArgs(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& arg : args) {
        if (!text.empty()) text += ' ';
        text += arg;
    }
    return text;
}

// Runs cscli under the setup's time limit; its standard output, or "cscli ARGS: CAUSE — STDERR".
Result<std::string> runCscli(const Context& ctx, const std::string& cscli, const std::vector<std::string>& args) {
    Context limited = Context::withTimeout(ctx, SetupCscliTimeout);
    CancelGuard cancel(limited);
    std::string command = "cscli " + joinArgs(args);
    auto outcome = crowdsec::runChild(limited, cscli, args);
    if (!outcome) return Error::wrap(command, outcome.error());
    if (outcome->Failure) {
        return Error(fmt::format("{}: {} \u2014 {}", command, outcome->Failure->text(), trimSpace(outcome->Stderr)));
    }
    // The engine's cscli logs some failures at level error and still exits 0.
    if (auto complaint = crowdsec::toolComplaint(outcome->Stderr)) {
        return Error(fmt::format("{}: exit status 0 after an error: {}", command, *complaint));
    }
    return std::move(outcome->Stdout);
}

// The Local API address from the engine's configuration: where its server listens, or, on a
// machine without one, the URL its own agent uses.
Result<std::string> engineLapiURL(const Context& ctx, const std::string& cscli) {
    PALISOR_ASSIGN_OR_RETURN(std::string json, runCscli(ctx, cscli, {"config", "show", "-o", "json"}));
    auto engine = detail::parseEngineConfig(json);
    if (!engine) return Error::wrap("read the engine's configuration", engine.error());
    if (engine->ServerEnabled && !engine->ListenURI.empty()) return detail::listenURL(engine->ListenURI, engine->TLS);
    if (!engine->CredentialsPath.empty()) {
        auto credentials = config::detail::readWholeFile(engine->CredentialsPath);
        if (!credentials) return Error::wrap("read the engine's Local API credentials", credentials.error());
        std::optional<std::string> url = detail::flatYamlValue(*credentials, "url");
        OPENSSL_cleanse(credentials->data(), credentials->size());
        if (url && !url->empty()) return detail::trimURL(*url);
    }
    return Error(
        "the engine's configuration names no Local API address (api.server.listen_uri in its config.yaml, or url in "
        "its local_api_credentials.yaml)");
}

// Deletes the machine registered by this run; the text to add to the setup's error.
std::string unregisterMachine(const std::string& cscli, const std::string& name) {
    // A fresh deadline: the caller's may be what ended the setup.
    auto deleted = runCscli(Context::background(), cscli, {"machines", "delete", name});
    if (deleted) return fmt::format("; the machine {} was deleted again", name);
    return fmt::format("; deleting the machine {} again failed too ({}): delete it with `cscli machines delete {}`",
                       name, deleted.error().text(), name);
}

struct MachineCredentials {
    std::string Login;
    std::string Password;
};

Result<MachineCredentials> registerMachine(const Context& ctx, const std::string& cscli, const std::string& name) {
    // "-f -" prints the credentials instead of writing them over the engine's own
    // local_api_credentials.yaml, the default destination.
    auto output = runCscli(ctx, cscli, {"machines", "add", name, "--auto", "-f", "-"});
    if (!output) {
        return Error::wrap(fmt::format("register the machine {} (when it exists already, delete it with "
                                       "`cscli machines delete {}` or choose another name with -machine)",
                                       name, name),
                           output.error());
    }
    MachineCredentials credentials;
    credentials.Login = detail::flatYamlValue(*output, "login").value_or("");
    credentials.Password = detail::flatYamlValue(*output, "password").value_or("");
    OPENSSL_cleanse(output->data(), output->size());
    if (credentials.Login.empty() || credentials.Password.empty()) {
        // Registered all the same: the engine said yes.
        return Error(
            fmt::format("cscli machines add {} printed no login and password{}", name, unregisterMachine(cscli, name)));
    }
    return credentials;
}

// Opens a file the setup created (root's, 0600) to the service user's group for reading, as the
// package installs it (root:palisor 0640): the service reads its configuration and never writes
// it. Nothing to do when not root or when there is no such user.
Status giveToService(const std::string& path, const std::string& user) {
    if (user.empty() || ::geteuid() != 0) return Ok();
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(PasswordBufferBytes);
    if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return Ok();
    }
    if (::chown(path.c_str(), static_cast<uid_t>(-1), found->pw_gid) != 0 ||
        ::chmod(path.c_str(), ServiceFileMode) != 0) {
        return Error(fmt::format("give {} to the group of {}: {}", path, user, config::detail::errnoText(errno)));
    }
    return Ok();
}

// The Local API's port when it listens on this machine at the port the dashboard would take.
std::optional<std::string> sharedPort(const std::string& dashboardAddress, const std::string& lapiURL) {
    auto dashboard = http::splitHostPort(dashboardAddress);
    std::string_view rest = lapiURL;
    if (size_t scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
    rest = rest.substr(0, rest.find('/'));
    auto lapi = http::splitHostPort(std::string(rest));
    if (!dashboard || !lapi) return std::nullopt;
    bool lapiLocal = lapi->host == "127.0.0.1" || lapi->host == "::1" || lapi->host == "localhost";
    if (lapiLocal && dashboard->port == lapi->port) return dashboard->port;
    return std::nullopt;
}

// The values the setup writes, applied to `text` in order.
Result<std::string> fillIn(std::string text, const std::vector<std::pair<std::string_view, std::string>>& values) {
    for (const auto& [key, value] : values) {
        auto filled = detail::withValue(text, key, value);
        OPENSSL_cleanse(text.data(), text.size());
        if (!filled) return Error::wrap(std::string(key), filled.error());
        text = std::move(*filled);
    }
    return text;
}

// Writes the filled-in text: in place over an existing file, else as a new file given to `owner`.
Status writeConfiguration(const std::string& path, bool exists, const std::string& original,
                          const std::vector<std::pair<std::string_view, std::string>>& settings,
                          const std::string& owner) {
    PALISOR_ASSIGN_OR_RETURN(std::string text, fillIn(original, settings));
    Status written =
        exists ? config::detail::rewriteInPlace(path, original, text) : config::detail::writeNewFile(path, text);
    OPENSSL_cleanse(text.data(), text.size());
    if (!written || exists) return written;
    if (Status given = giveToService(path, owner); !given) {
        ::unlink(path.c_str());
        return given;
    }
    return Ok();
}

}  // namespace

namespace detail {

Result<EngineConfig> parseEngineConfig(std::string_view json) {
    simdjson::dom::parser parser;
    simdjson::padded_string padded(json);
    simdjson::dom::element root;
    if (auto error = parser.parse(padded).get(root); error != simdjson::SUCCESS) {
        return Error(fmt::format("cscli config show -o json: {}", simdjson::error_message(error)));
    }
    EngineConfig engine;
    auto text = [&](std::string_view pointer) -> std::string {
        std::string_view value;
        if (root.at_pointer(pointer).get_string().get(value) != simdjson::SUCCESS) return "";
        return std::string(value);
    };
    bool enabled = true;
    if (root.at_pointer("/API/Server/Enable").get_bool().get(enabled) == simdjson::SUCCESS) {
        engine.ServerEnabled = enabled;
    }
    // null or missing: the configuration has no such block.
    auto present = [&](std::string_view pointer) {
        simdjson::dom::element value;
        return root.at_pointer(pointer).get(value) == simdjson::SUCCESS && !value.is_null();
    };
    if (!present("/API/Server")) engine.ServerEnabled = false;
    engine.ListenURI = text("/API/Server/ListenURI");
    engine.TLS = present("/API/Server/TLS");
    engine.CredentialsPath = text("/API/Client/CredentialsFilePath");
    return engine;
}

Result<std::string> listenURL(std::string_view listenURI, bool tls) {
    // Some configurations write the listen address as a URL.
    if (listenURI.find("://") != std::string_view::npos) return trimURL(listenURI);
    auto hostPort = http::splitHostPort(std::string(listenURI));
    if (!hostPort) return Error::wrap("api.server.listen_uri", hostPort.error());
    if (auto port = http::parsePort(hostPort->port); !port) return Error::wrap("api.server.listen_uri", port.error());
    std::string host = hostPort->host;
    if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
    if (host == "::") host = "::1";
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return fmt::format("{}://{}:{}", tls ? "https" : "http", host, hostPort->port);
}

std::string trimURL(std::string_view url) {
    while (url.ends_with('/')) url.remove_suffix(1);
    return std::string(url);
}

std::optional<std::string> configuredKey(const config::detail::Values& values) {
    for (std::string_view key : ConfiguredKeys) {
        if (!config::detail::strVal(values, key, "").empty()) return std::string(key);
    }
    return std::nullopt;
}

Result<std::string> withValue(std::string_view text, std::string_view key, std::string_view value) {
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos || trimSpace(value) != value) {
        return Error(fmt::format("value {} cannot stand in a configuration line", quote(value)));
    }
    auto replaced = config::detail::replaceValue(text, key, value);
    if (replaced) return replaced;
    std::string appended(text);
    if (!appended.empty() && appended.back() != '\n') appended += '\n';
    appended += fmt::format("{} = {}\n", key, value);
    return appended;
}

}  // namespace detail

Result<SetupOutcome> Setup(const Context& ctx, const SetupOptions& options) {
    const std::string& path = options.ConfigPath;
    // The name becomes a machine id: the engine's rule for those, as the machines page checks it.
    PALISOR_TRY(crowdsec::validateMachineID(options.Machine));
    if (!options.CscliPath.starts_with('/')) {
        return Error(
            fmt::format("-cscli {}: give the absolute path, which is written as cscli_path", options.CscliPath));
    }

    // The file as it stands: refused when configured, else the text to fill in.
    std::string original;
    config::detail::Values values;
    bool exists = false;
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) {
        exists = true;
        auto parsed = config::detail::parseFile(path);
        if (!parsed) return Error::wrap(fmt::format("parse {}", path), parsed.error());
        values = std::move(*parsed);
        if (std::optional<std::string> key = detail::configuredKey(values)) {
            return Error(
                fmt::format("{} is configured already ({} is set): the setup never writes over a "
                            "configuration; move it away to start again",
                            path, *key));
        }
        PALISOR_ASSIGN_OR_RETURN(original, config::detail::readWholeFile(path));
    } else if (errno == ENOENT) {
        original = std::string(ExampleConfigText());
        // The directory must be there before the engine is touched.
        std::string directory = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
        if (::stat(directory.c_str(), &status) != 0) {
            return Error(fmt::format("create {}: {}", path, config::detail::errnoText(errno)));
        }
    } else {
        return Error(fmt::format("stat {}: {}", path, config::detail::errnoText(errno)));
    }

    SetupOutcome outcome;
    outcome.Machine = options.Machine;
    outcome.UIUsername = config::detail::strVal(values, "ui_username", DefaultUIUsername);
    PALISOR_ASSIGN_OR_RETURN(outcome.LapiURL, engineLapiURL(ctx, options.CscliPath));
    PALISOR_ASSIGN_OR_RETURN(outcome.UIPassword, config::detail::randomHex(UIPasswordBytes));
    PALISOR_ASSIGN_OR_RETURN(std::string hash, config::HashPassword(outcome.UIPassword));
    std::vector<std::pair<std::string_view, std::string>> settings = {
        {"crowdsec_api_url", outcome.LapiURL},
        {"cscli_path", options.CscliPath},
        {"ui_password", hash},
    };
    if (config::detail::strVal(values, "ui_session_secret", "").size() < MinSessionSecretLength) {
        PALISOR_ASSIGN_OR_RETURN(std::string secret, config::detail::randomHex(SessionSecretBytes));
        settings.emplace_back("ui_session_secret", std::move(secret));
    }

    PALISOR_ASSIGN_OR_RETURN(MachineCredentials machine, registerMachine(ctx, options.CscliPath, options.Machine));
    settings.emplace_back("crowdsec_api_login", machine.Login);
    settings.emplace_back("crowdsec_api_password", machine.Password);
    OPENSSL_cleanse(machine.Password.data(), machine.Password.size());

    Status written = writeConfiguration(path, exists, original, settings, options.Owner);
    for (auto& setting : settings) OPENSSL_cleanse(setting.second.data(), setting.second.size());
    OPENSSL_cleanse(original.data(), original.size());
    if (!written) {
        return Error(fmt::format("write {}: {}{}", path, written.error().text(),
                                 unregisterMachine(options.CscliPath, options.Machine)));
    }

    if (auto writtenValues = config::detail::parseFile(path)) {
        // The start-up's default when the file names no port.
        std::string port = config::detail::strVal(*writtenValues, "port", ":8080");
        if (std::optional<std::string> shared = sharedPort(port, outcome.LapiURL)) {
            outcome.Warnings.push_back(fmt::format(
                "port {} is also the engine's Local API port on this machine: set another port in {}", *shared, path));
        }
    }
    CheckReport check = CheckConfig(path);
    outcome.Warnings.insert(outcome.Warnings.end(), check.warnings.begin(), check.warnings.end());
    if (check.failure) {
        outcome.Warnings.push_back(
            fmt::format("the configuration does not pass the check yet: {}", check.failure->text()));
    }
    return outcome;
}

int RunSetup(const config::Options& options) {
    std::string path = config::ConfigFile();
    auto outcome =
        Setup(Context::background(), {.ConfigPath = path, .CscliPath = options.cscli, .Machine = options.machine});
    if (!outcome) {
        log::print(fmt::format("setup: {}", outcome.error().text()));
        return 1;
    }
    for (const std::string& warning : outcome->Warnings) log::warn(warning);
    std::string text = fmt::format(
        "Palisor is configured in {}\n"
        "  Engine (Local API)   {}, as machine {}\n"
        "  Sign in as           {}\n"
        "  Password             {}\n"
        "The password is shown only now: the file keeps its bcrypt hash.\n"
        "Start the service with: systemctl enable --now palisor\n"
        "For the bouncers, machines and hub pages, let it run those cscli commands as root with:\n"
        "  systemctl enable --now palisor-cscli.socket\n",
        path, outcome->LapiURL, outcome->Machine, outcome->UIUsername, outcome->UIPassword);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    OPENSSL_cleanse(text.data(), text.size());
    OPENSSL_cleanse(outcome->UIPassword.data(), outcome->UIPassword.size());
    return 0;
}

}  // namespace palisor::service
