// The configuration check: the start-up's own validation, then what the start-up would only find
// out later (listen address, Local API URL, password hash, TLS files) or never (file mode, cscli).
#include "service/check.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <linux/capability.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>

#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "config/detail.h"
#include "crowdsec/cli.h"
#include "http/address.h"
#include "http/server.h"

namespace palisor::service {
namespace {

// Checks a configuration file in two passes over one `CheckReport`. The first pass reads the file,
// then tests the listen address, the Local API URL, the password and the TLS files, and the first
// error ends the check. The second pass looks at cscli, the audit log and the file's mode, and can
// only add warnings. The helpers share the report's warnings vector and append to it, so warnings
// found before a failure are still reported. The command wrapper logs the warnings first and takes
// its exit status from the failure alone.
constexpr std::string_view BcryptAlphabet = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t BcryptHashLength = 60;
constexpr int MinBcryptCost = 4;
constexpr int MaxBcryptCost = 31;

// Ports below this need CAP_NET_BIND_SERVICE unless the system lowered the bound.
constexpr unsigned DefaultUnprivilegedPortStart = 1024;
// Holds the first port that needs no privilege: with 80 in it, port 80 is free to any user and 79
// is not.
constexpr const char* UnprivilegedPortStartFile = "/proc/sys/net/ipv4/ip_unprivileged_port_start";

// Permission bits of the file that let users other than its owner in.
constexpr mode_t OthersBits = 0077;
// How long the check of the owner's cscli commands may take.
constexpr std::chrono::seconds OwnerRightsCheckTimeout{20};

unsigned unprivilegedPortStart() {
    std::ifstream in(UnprivilegedPortStartFile);
    unsigned start = DefaultUnprivilegedPortStart;
    // A missing file leaves `start` alone, but text that is not a number makes the extraction
    // store 0, which would switch the port warning off. Hence the constant is returned on failure,
    // not `start`.
    if (!(in >> start)) return DefaultUnprivilegedPortStart;
    return start;
}

// Whether this process may bind privileged ports (root normally is, a service user only with the
// capability given by its unit).
bool mayBindPrivilegedPorts() {
    // The zeroed pid in the header means the calling thread. Version 3 carries 64 capability bits
    // in two 32-bit blocks, so the kernel fills two array elements and a single struct would be
    // overrun.
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    // When the capabilities cannot be read the answer is no: the caller then warns, and the check
    // goes on.
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    return (data[CAP_TO_INDEX(CAP_NET_BIND_SERVICE)].effective & CAP_TO_MASK(CAP_NET_BIND_SERVICE)) != 0;
}

Status checkListenAddress(const config::Config& config, bool take, std::vector<std::string>& warnings) {
    auto hostPort = http::splitHostPort(config.Port);
    if (!hostPort) return Error::wrap("port", hostPort.error());
    auto port = http::parsePort(hostPort->port);
    if (!port) return Error::wrap("port", port.error());
    if (*port != 0 && *port < unprivilegedPortStart() && !mayBindPrivilegedPorts()) {
        // The unit may give the capability the check runs without: a warning, not a failure.
        warnings.push_back(
            fmt::format("port {}: binding a port below {} needs CAP_NET_BIND_SERVICE, which this process does not have "
                        "(give it in the unit: AmbientCapabilities=CAP_NET_BIND_SERVICE, "
                        "CapabilityBoundingSet=CAP_NET_BIND_SERVICE)",
                        config.Port, unprivilegedPortStart()));
        return Ok();
    }
    if (!take) return Ok();
    // The server's own way of taking the address, given back at once: a port another program
    // holds, or an address of no interface here, fails now rather than at the start.
    auto taken = http::Server::Listen(config.Port, [](http::ResponseWriter&, http::Request&) {}, {});
    if (!taken) {
        return Error(
            fmt::format("port {} cannot be taken: {} (is Palisor, or another server, listening there already?)",
                        config.Port, taken.error().text()));
    }
    return Ok();
}

struct CurlUrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Strings from `curl_url_get` belong to the caller and must go back through `curl_free`, not
// `delete`, which a plain `unique_ptr` would use.
struct CurlFreeDeleter {
    void operator()(char* text) const { curl_free(text); }
};

// One part of a parsed URL, or empty when it has none.
std::string urlPart(CURLU* url, CURLUPart part) {
    char* raw = nullptr;
    if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) return "";
    std::unique_ptr<char, CurlFreeDeleter> owned(raw);
    // The returned string copies the text before `owned` is destroyed, so freeing curl's buffer
    // here does not affect the result.
    return raw;
}

Status checkLapiURL(const config::Config& config, std::vector<std::string>& warnings) {
    const std::string& text = config.CrowdSecAPIURL;
    auto notUsable = [&](std::string_view why) {
        return Error(fmt::format("crowdsec_api_url {}: {}", quote(text), why));
    };
    std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
    if (!url) return notUsable("out of memory");
    if (CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0); code != CURLUE_OK) {
        // "Bad IPv6 address" in the lower-case style of the other messages.
        std::string why = curl_url_strerror(code);
        // Plain ASCII arithmetic, independent of the locale: 'B' - 'A' + 'a' gives 'b'.
        if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z') why[0] = static_cast<char>(why[0] - 'A' + 'a');
        return notUsable(why);
    }
    std::string scheme = urlPart(url.get(), CURLUPART_SCHEME);
    if (scheme != "http" && scheme != "https") return notUsable("not an http or https URL");
    if (urlPart(url.get(), CURLUPART_HOST).empty()) return notUsable("no host");
    if (text.ends_with('/')) {
        warnings.push_back(
            fmt::format("crowdsec_api_url {} ends in \"/\": request paths are appended to it, and the "
                        "Local API answers 404 to \"//v1/...\"",
                        quote(text)));
    }
    return Ok();
}

Status checkPassword(const std::string& path, const config::Config& config, std::vector<std::string>& warnings) {
    if (config::detail::isBcryptHash(config.UIPassword)) {
        if (!isWellFormedBcryptHash(config.UIPassword)) {
            return Error(
                fmt::format("ui_password in {} is not a well-formed bcrypt hash, so no password can sign in "
                            "(make one with: palisor -pwhash, which asks for the password)",
                            path));
        }
        return Ok();
    }
    // A plain password: an installed program refuses it; one in its build directory hashes it at
    // the start and writes the hash back.
    if (config::CurrentLayout() == config::Layout::Installed) return Error(config::PlainPasswordMessage(path));
    auto hash = config::HashPassword(config.UIPassword);
    if (!hash) return Error::wrap("hash ui_password", hash.error());
    if (::access(path.c_str(), W_OK) != 0) {
        warnings.push_back(
            fmt::format("ui_password in {} is plain text and the file is not writable here: the start-up "
                        "hashes it in memory only, at every start",
                        path));
    } else {
        warnings.push_back(
            fmt::format("ui_password in {} is plain text: the next start replaces it by its hash", path));
    }
    return Ok();
}

void checkCscli(const config::Config& config, bool rights, std::vector<std::string>& warnings) {
    if (!config.CscliAvailable()) {
        warnings.push_back(
            fmt::format("cscli not found at {} \u2014 the bouncer, machine, hub and metrics features will be disabled",
                        config.CscliPath));
        return;
    }
    if (::access(config.CscliPath.c_str(), X_OK) != 0) {
        warnings.push_back(
            fmt::format("cscli at {} is not executable here: {}", config.CscliPath, config::detail::errnoText(errno)));
        return;
    }
    if (!rights) return;
    // The owner's commands as the service will run them: through the helper's socket when it
    // listens, else as this user. Only a refusal for want of rights is this check's business.
    auto cli = crowdsec::NewCLIClient(config.CscliPath);
    cli->setOwnerRoad(crowdsec::FindOwnerRoad());
    Context ctx = Context::withTimeout(Context::background(), OwnerRightsCheckTimeout);
    CancelGuard cancel(ctx);
    if (Status s = cli->CheckOwnerRights(ctx); !s) {
        if (std::optional<std::string> words = cli->rightsProblem()) warnings.push_back(*words);
    }
}

void checkFileMode(const std::string& path, std::vector<std::string>& warnings) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return;
    if (auto problem = config::FileModeProblem(path, status.st_mode, status.st_gid)) warnings.push_back(*problem);
}

// How much of the audit file's end is read for lines that are not whole records.
constexpr size_t AuditTailBytes = size_t{4} << 20;
// Below this much room on its file system the audit file soon takes no more lines.
constexpr uint64_t MinAuditRoomBytes = uint64_t{1} << 20;
// The action of the record the audit trail writes after lines it could not write (it names how
// many are missing; handlers/audit.h, AuditGapAction).
constexpr std::string_view AuditGapAction = "audit_log";

// The lines of the audit file's end that are not whole records (a write cut short, by a full disk
// say, in a version of Palisor that left them), and the trail's own records of lines it could not
// write at all.
void checkAuditLines(const std::string& file, std::vector<std::string>& warnings) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return;
    in.seekg(0, std::ios::end);
    auto size = static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0));
    size_t from = size > AuditTailBytes ? size - AuditTailBytes : 0;
    std::string tail(size - from, '\0');
    in.seekg(static_cast<std::streamoff>(from));
    if (!in.read(tail.data(), static_cast<std::streamsize>(tail.size()))) return;
    std::string_view text = tail;
    if (from > 0) text.remove_prefix(std::min(text.size(), text.find('\n') + 1));  // a line begun before the tail

    size_t torn = 0;
    uint64_t missing = 0;
    std::string lastGap;
    simdjson::dom::parser parser;
    while (!text.empty()) {
        size_t end = text.find('\n');
        bool ended = end != std::string_view::npos;
        std::string_view line = text.substr(0, ended ? end : text.size());
        text.remove_prefix(ended ? end + 1 : text.size());
        if (line.empty()) continue;
        simdjson::dom::element record;
        if (!ended || parser.parse(line.data(), line.size()).get(record) != simdjson::SUCCESS || !record.is_object()) {
            ++torn;
            continue;
        }
        std::string_view action;
        std::string_view count;
        std::string_view outcome;
        if (record["action"].get(action) == simdjson::SUCCESS && action == AuditGapAction &&
            record.at_pointer("/values/missing").get(count) == simdjson::SUCCESS) {
            missing += static_cast<uint64_t>(parseInt64(count).value_or(0));
            if (record["outcome"].get(outcome) == simdjson::SUCCESS) lastGap = std::string(outcome);
        }
    }
    std::string where = from > 0 ? " in its last 4 MB" : "";
    if (torn > 0) {
        warnings.push_back(
            fmt::format("audit_log {}: {} line(s){} are not whole records: writes cut short (a full "
                        "disk, say); the service's log holds the changes they recorded",
                        quote(file), torn, where));
    }
    if (missing > 0) {
        warnings.push_back(
            fmt::format("audit_log {}: {} change line(s){} could not be written to it (the last time: "
                        "{})",
                        quote(file), missing, where, lastGap));
    }
}

// Whether the audit file's file system has room for more lines.
void checkAuditRoom(const std::string& file, std::vector<std::string>& warnings) {
    struct statvfs room {};
    if (::statvfs(file.c_str(), &room) != 0) return;
    uint64_t free = static_cast<uint64_t>(room.f_bavail) * room.f_frsize;
    if (free < MinAuditRoomBytes) {
        warnings.push_back(
            fmt::format("audit_log {}: its file system has {} bytes free: the changes will be logged "
                        "and kept in memory only once it is full",
                        quote(file), free));
    }
}

// The audit file is appended to at each change and created when missing: say now what would keep
// its lines out (the changes themselves go through either way).
void checkAuditLog(const config::Config& config, std::vector<std::string>& warnings) {
    const std::string& file = config.AuditLog;
    if (file.empty()) return;
    if (file.front() != '/') {
        warnings.push_back(
            fmt::format("audit_log {} is a relative path: it is taken from the directory Palisor "
                        "starts in; give an absolute one",
                        quote(file)));
    }
    struct stat status {};
    if (::stat(file.c_str(), &status) == 0) {
        if (!S_ISREG(status.st_mode)) {
            warnings.push_back(fmt::format("audit_log {} is not a regular file", quote(file)));
        } else if (::access(file.c_str(), W_OK) != 0) {
            warnings.push_back(
                fmt::format("audit_log {} is not writable here ({}): the changes will be logged "
                            "and kept in memory only",
                            quote(file), config::detail::errnoText(errno)));
        } else if ((status.st_mode & OthersBits) != 0) {
            warnings.push_back(fmt::format("audit_log {} may be read by other users (mode {:04o}); chmod 600 it",
                                           quote(file), status.st_mode & 07777));
        }
        if (S_ISREG(status.st_mode)) {
            checkAuditLines(file, warnings);
            checkAuditRoom(file, warnings);
        }
        return;
    }
    size_t slash = file.rfind('/');
    std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    if (::access(directory.c_str(), W_OK | X_OK) != 0) {
        warnings.push_back(
            fmt::format("audit_log {} cannot be created: its directory {} is not writable here ({}); "
                        "the changes will be logged and kept in memory only",
                        quote(file), quote(directory), config::detail::errnoText(errno)));
    }
}

}  // namespace

bool isWellFormedBcryptHash(std::string_view value) {
    // The length test must come first: it makes the fixed indexes and `substr(7)` below valid for
    // any input.
    if (value.size() != BcryptHashLength || !config::detail::isBcryptHash(value)) return false;
    // "$2a$" "NN" "$" then 53 characters.
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!digit(value[4]) || !digit(value[5]) || value[6] != '$') return false;
    // "12" gives 1 * 10 + 2 = 12; "03" and "32" fall outside the range and are refused.
    int cost = (value[4] - '0') * 10 + (value[5] - '0');
    if (cost < MinBcryptCost || cost > MaxBcryptCost) return false;
    return value.substr(7).find_first_not_of(BcryptAlphabet) == std::string_view::npos;
}

CheckReport CheckConfig(const std::string& path, const CheckOptions& options) {
    CheckReport report;
    auto fail = [&](Error error) {
        report.failure = std::move(error);
        return report;
    };
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 && errno == ENOENT) {
        if (config::CurrentLayout() == config::Layout::Installed) return fail(Error(config::MissingFileMessage(path)));
        return fail(
            Error(fmt::format("{} does not exist (palisor -setup writes one; palisor writes a default one "
                              "when started without it)",
                              path)));
    }
    auto config = config::Read(path);
    if (!config) return fail(config.error());
    if (auto s = checkListenAddress(*config, options.takePort, report.warnings); !s) return fail(s.error());
    if (auto s = checkLapiURL(*config, report.warnings); !s) return fail(s.error());
    if (auto s = checkPassword(path, *config, report.warnings); !s) return fail(s.error());
    // The files are loaded as the server will load them: readable by this user, parsable, and
    // the key matching the certificate.
    if (!config->TLSCertFile.empty()) {
        if (auto s = http::ValidateTlsFiles(config->TLSCertFile, config->TLSKeyFile); !s) return fail(s.error());
        if (auto warning = config::TLSKeyFileWarning(config->TLSKeyFile)) report.warnings.push_back(*warning);
    }
    checkCscli(*config, options.cscliRights, report.warnings);
    checkAuditLog(*config, report.warnings);
    checkFileMode(path, report.warnings);
    return report;
}

int RunCheckConfig() {
    std::string path = config::ConfigFile();
    CheckReport report = CheckConfig(path, {.cscliRights = true, .takePort = true});
    for (const std::string& warning : report.warnings) log::warn(warning);
    if (report.failure) {
        log::print(fmt::format("configuration error: {}", report.failure->text()));
        return 1;
    }
    log::print(fmt::format("configuration {} is valid", path));
    return 0;
}

}  // namespace palisor::service
