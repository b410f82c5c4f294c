// Reading, creating and rewriting the configuration file, and the bcrypt password checks.
#include "config/config.h"

#include <crypt.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "config/detail.h"

namespace palisor::config {
namespace {

// Loads the "key = value" configuration into a Config, writes a first one, and saves a changed
// value back while leaving the other lines alone. Load() drives the start-up: ConfigFile() names
// the path, a missing file is created or refused according to the layout, Read() parses and checks
// the values, and a plain ui_password is hashed and stored through updateConfigValue(). Reading
// runs from LineReader through parseFile() to the typed getters; rewriting runs from
// readWholeFile() through replaceValue() to rewriteInPlace(). The layout and the chosen path are
// unlocked process-wide state, so they must be set before Load() and before other threads start.
constexpr std::string_view DefaultPort = ":8080";
constexpr std::string_view DefaultCrowdSecAPIURL = "http://127.0.0.1:8080";
constexpr std::string_view DefaultUIUsername = "admin";
constexpr int64_t DefaultPollIntervalSec = 15;
constexpr int64_t DefaultStaleAfterMinutes = 60;
// A year: past it no agent would be watched for going quiet.
constexpr int64_t MaxStaleAfterMinutes = 525600;
constexpr int64_t DefaultMaxEngineAnswerMB = 64;
// Past this the cap stops protecting anything (and the bytes would overflow a size).
constexpr int64_t MaxEngineAnswerMBLimit = 4096;
// The memory connections not signed in may hold: the default, and the bounds of the setting.
constexpr int64_t DefaultMaxUnauthenticatedMemoryMB = 64;
constexpr int64_t MinUnauthenticatedMemoryMB = 4;
constexpr int64_t MaxUnauthenticatedMemoryMB = 65536;
constexpr size_t MinSessionSecretBytes = 32;
// randomHex() writes two characters a byte, so a generated secret has 64 characters and passes the
// minimum that Read() applies to the text's length.
constexpr size_t SessionSecretRandomBytes = 32;

// bcrypt reads at most 72 bytes of a password; longer ones are refused, never cut.
constexpr size_t MaxPasswordBytes = 72;
constexpr unsigned long BcryptCost = 10;
constexpr size_t BcryptSaltBytes = 16;
// 29 characters of setting plus 31 of digest. HashPassword() and DecoyHash() both compare their
// result with this length to catch a failed run.
constexpr size_t BcryptHashLength = 60;
// The digest's characters after the 29 of the setting ("$2a$10$" and the 22-character salt).
constexpr size_t BcryptDigestChars = 31;

constexpr mode_t NewFileMode = 0600;
// Permission bits no configuration file may have: any for others, and the group's but reading.
constexpr mode_t NeverAllowed = 0037;
// The group's reading, allowed for the service's group.
constexpr mode_t GroupRead = 0040;
constexpr size_t GroupBufferBytes = 16384;  // for getgrnam_r
constexpr size_t ReadChunkBytes = size_t{64} * 1024;

Error pathError(std::string_view operation, const std::string& path, int code) {
    return Error(fmt::format("{} {}: {}", operation, path, detail::errnoText(code)));
}

// Closes the descriptor on every way out.
class FileDescriptor {
public:
    // Takes over the descriptor. A negative one is accepted, so the result of open() can be passed
    // straight in and tested through get().
    explicit FileDescriptor(int descriptor) : fd(descriptor) {}
    // A copy would close the same number twice, possibly after the system had given it to another
    // file.
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
    int get() const { return fd; }

private:
    int fd;
};

// Reads at most `size` bytes, retrying on interruption.
ssize_t readSome(int fd, char* buffer, size_t size) {
    for (;;) {
        ssize_t n = ::read(fd, buffer, size);
        // Zero means the end of the file; a negative result leaves errno set for the caller's
        // message.
        if (n >= 0 || errno != EINTR) return n;
    }
}

// Writes all of `text` at `offset`; normally one call, more only after a short write.
Status writeAllAt(int fd, const std::string& path, std::string_view text, off_t offset) {
    while (!text.empty()) {
        // pwrite() takes its position from the argument, not from the descriptor, which lets
        // rewriteInPlace() write from offset 0 a second time when it puts the old text back.
        ssize_t n = ::pwrite(fd, text.data(), text.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return pathError("write", path, errno);
        }
        // Text and offset advance together, so after a short write the next call continues exactly
        // where this one stopped.
        text.remove_prefix(static_cast<size_t>(n));
        offset += n;
    }
    return Ok();
}

std::string openSSLErrorText() {
    // This takes the oldest entry off OpenSSL's error queue for the thread; an empty queue gives 0
    // and the fixed text.
    unsigned long code = ERR_get_error();
    if (code == 0) return "random source failed";
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

// The key of a configuration line, or nothing for blank, comment and malformed lines. `line` is
// already trimmed.
bool splitLine(std::string_view line, std::string_view& key, std::string_view& value) {
    // Only the first "=" separates, so a value may contain more of them: "a = b=c" has the value
    // "b=c". The key may come out empty, which parseFile() refuses. Both results are views into
    // `line`.
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) return false;
    key = trimSpace(line.substr(0, equals));
    value = trimSpace(line.substr(equals + 1));
    return true;
}

// Splits a file's text into lines, the way the configuration reader sees them: at "\n", a "\r"
// before it dropped, a last line without "\n" counted, and no line longer than MaxLineBytes.
class LineReader {
public:
    // The descriptor is borrowed and not closed here, and the path is kept by reference for error
    // messages, so both must outlive the reader.
    LineReader(int descriptor, const std::string& filePath) : fd(descriptor), path(filePath), buffer(ReadChunkBytes) {}

    // The next line in `line` (valid until the next call); false at the end of the file.
    Result<bool> next(std::string_view& line) {
        // Each pass looks for a newline in what is buffered and reads another chunk only when
        // there is none. After the last read the loop runs once more to hand out what remains.
        for (;;) {
            size_t newline = pending.find('\n', scanned);
            if (newline != std::string::npos) {
                if (newline - consumed > detail::MaxLineBytes) return Error("token too long");
                line = takeLine(newline, 1);
                return true;
            }
            // Marks the whole buffer as searched, so a long line arriving in several chunks is not
            // scanned from its start after every read.
            scanned = pending.size();
            // The limit also applies before any newline has been seen; otherwise a file without
            // newlines would be buffered whole.
            if (pending.size() - consumed > detail::MaxLineBytes) return Error("token too long");
            if (atEnd) {
                // A file ending in "\n" leaves nothing pending, so no extra empty line is
                // reported.
                if (consumed == pending.size()) return false;
                line = takeLine(pending.size(), 0);
                return true;
            }
            PALISOR_TRY(fill());
        }
    }

private:
    // `separator` is how many bytes to skip after the line: 1 for a newline, 0 at the end of the
    // file. With "a\r\nb" pending and end = 2 the line is "a" and `consumed` becomes 3. The view
    // points into `pending`, which fill() changes.
    std::string_view takeLine(size_t end, size_t separator) {
        std::string_view all(pending);
        std::string_view line = all.substr(consumed, end - consumed);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        consumed = end + separator;
        scanned = consumed;
        return line;
    }

    Status fill() {
        // Drop the lines already handed out so the buffer holds at most one line plus one chunk.
        pending.erase(0, consumed);
        // Both offsets count from the start of `pending`, so they must move with the erase.
        // `scanned` is never before `consumed`, so the subtraction cannot wrap.
        scanned -= consumed;
        consumed = 0;
        ssize_t n = readSome(fd, buffer.data(), buffer.size());
        if (n < 0) return pathError("read", path, errno);
        if (n == 0) atEnd = true;
        pending.append(buffer.data(), static_cast<size_t>(n));
        return Ok();
    }

    int fd;
    const std::string& path;
    std::vector<char> buffer;
    std::string pending;  // read but not yet handed out, from `consumed` on
    size_t consumed = 0;
    size_t scanned = 0;  // no "\n" in pending before this offset
    bool atEnd = false;
};

// The hasher's verdict on `plaintext` against a stored bcrypt `hash`.
bool bcryptMatches(std::string_view plaintext, std::string_view storedHash) {
    // HashPassword() refuses such lengths too, so no hash made there could belong to this input.
    if (plaintext.size() > MaxPasswordBytes) return false;
    // crypt_rn() takes a C string and would stop at the NUL, checking only the part before it.
    if (plaintext.find('\0') != std::string_view::npos) return false;
    std::string password(plaintext);
    std::string hash(storedHash);
    auto data = std::make_unique<crypt_data>();
    // The stored hash doubles as the setting: its first 29 characters carry the prefix, cost and
    // salt, so the right password reproduces all 60 characters.
    const char* computed = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof(crypt_data));
    // A failed run yields null or a text starting with "*". The lengths are compared first so that
    // the constant-time comparison does not read past the computed text.
    bool match = computed != nullptr && computed[0] != '*' && std::strlen(computed) == hash.size() &&
                 CRYPTO_memcmp(computed, hash.data(), hash.size()) == 0;
    // The work area and the password copy hold sensitive data; OPENSSL_cleanse() is used because a
    // plain memset() before release may be optimised away.
    OPENSSL_cleanse(data.get(), sizeof(crypt_data));
    OPENSSL_cleanse(password.data(), password.size());
    return match;
}

}  // namespace

namespace detail {

std::string errnoText(int code) {
    std::string text = std::strerror(code);
    // The text follows a "operation path: " prefix, so "No such file or directory" is made to
    // start in lower case.
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

bool isBcryptHash(std::string_view value) {
    // Only the prefix is looked at. Whether the rest is a usable hash shows later, when
    // bcryptMatches() runs it.
    return value.starts_with("$2a$") || value.starts_with("$2b$") || value.starts_with("$2y$");
}

Result<Values> parseFile(const std::string& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return pathError("open", path, errno);
    LineReader reader(file.get(), path);
    Values values;
    // Every line is counted, blank and comment lines included, so the number in an error matches
    // what an editor shows.
    for (int number = 1;; ++number) {
        std::string_view raw;
        PALISOR_ASSIGN_OR_RETURN(bool more, reader.next(raw));
        if (!more) return values;
        std::string_view line = trimSpace(raw);
        // "#" starts a comment only at the beginning of a line; after a value it is part of that
        // value, so "port = :8080 # web" keeps the whole tail.
        if (line.empty() || line.front() == '#') continue;
        std::string_view key;
        std::string_view value;
        if (!splitLine(line, key, value)) return Error(fmt::format("line {}: expected key = value", number));
        if (key.empty()) return Error(fmt::format("line {}: empty key", number));
        // The strings are copied because the views end with the next call of the reader. A key
        // given twice keeps its last value.
        values.insert_or_assign(std::string(key), std::string(value));
    }
}

// The numbers and addresses written here repeat the Default constants above, so a changed default
// needs both places. The engine's login and password and ui_password are left empty, which makes
// Read() refuse the file until they are filled in. The ui_password line must exist, as
// replaceValue() changes a line but does not add one.
std::string defaultText(std::string_view secret) {
    std::string text;
    text += "# Palisor — Configuration\n";
    text += "# Generated on the first run: fill in the required fields below, then restart Palisor.\n";
    text += "# Lines starting with \"#\" are comments.\n";
    text += "# ---------------------------------------------------------------\n";
    text += "\n";
    text += "# Address:port the web UI listens on.\n";
    text += "port = :8080\n";
    text += "\n";
    text += "# CrowdSec Local API\n";
    text += "crowdsec_api_url      = http://127.0.0.1:8080\n";
    text += "crowdsec_api_login    =\n";
    text += "crowdsec_api_password =\n";
    text += "\n";
    text += "# Path of the cscli tool, needed for the bouncers, machines, hub and metrics features.\n";
    text += "# When the dashboard runs in a container, mount cscli into the container at this path.\n";
    text += "# A path where nothing exists switches those features off.\n";
    text += "cscli_path = /usr/local/bin/cscli\n";
    text += "\n";
    text += "# Web UI sign-in: ui_password must be filled in before the next start.\n";
    text += "# A plain-text password is hashed with bcrypt at start-up and the hash is saved here.\n";
    text += "# To put a hash here in advance, run: palisor -pwhash (it asks for the password)\n";
    text += "ui_username = admin\n";
    text += "ui_password =\n";
    text += "\n";
    text += "# Session signing secret: generated automatically; keep it private.\n";
    text += "ui_session_secret = ";
    text += secret;
    text += "\n";
    text += "\n";
    text += "# Mark the session cookie Secure (sent over HTTPS only): set it to true when a TLS proxy\n";
    text += "# stands in front of Palisor.\n";
    text += "cookie_secure = false\n";
    text += "\n";
    text += "# Seconds between the dashboard's live updates.\n";
    text += "poll_interval_sec = 15\n";
    text += "\n";
    text += "# Minutes after which a bouncer's last pull or a machine's last heartbeat is marked stale.\n";
    text += "stale_after_minutes = 60\n";
    text += "\n";
    text += "# HTTPS: a PEM certificate chain and its private key (both, or neither for plain HTTP).\n";
    text += "# Re-read on SIGHUP. Without them, put a TLS proxy in front before exposing the UI.\n";
    text += "# tls_cert_file = /etc/palisor/cert.pem\n";
    text += "# tls_key_file  = /etc/palisor/key.pem\n";
    text += "\n";
    text += "# Reverse proxies (addresses or networks, separated by commas or spaces) whose\n";
    text += "# X-Forwarded-For header names the client. Empty: the connecting peer is the client.\n";
    text += "# trusted_proxies = 127.0.0.1, ::1\n";
    text += "\n";
    text += "# How the engine is reloaded to apply allowlist and simulation changes: systemd\n";
    text += "# (systemctl reload crowdsec), off (the pages name the command to run), or the path of\n";
    text += "# the engine's pid file (a SIGHUP to that process). The engine's configuration is tested\n";
    text += "# first with crowdsec_path -t.\n";
    text += "# engine_reload = systemd\n";
    text += "# crowdsec_path = /usr/bin/crowdsec\n";
    text += "\n";
    text += "# A file that every change made through the dashboard is appended to, one JSON line each\n";
    text += "# (created with mode 0600). Empty: the changes are logged and kept in memory only.\n";
    text += "# audit_log = /var/log/palisor/audit.log\n";
    text += "\n";
    text += "# The host names and addresses the web UI answers for (separated by commas or spaces); a\n";
    text += "# request naming another host in its Host header gets 421. Empty: localhost, 127.0.0.1,\n";
    text += "# [::1], the listen address, this machine's name and, listening on every interface, its\n";
    text += "# addresses. Behind a reverse proxy, list the name the browser uses.\n";
    text += "# public_hosts = palisor.example.org\n";
    text += "\n";
    text += "# Megabytes that connections not signed in may hold together; beyond it the oldest are cut.\n";
    text += "# max_unauthenticated_memory_mb = 64\n";
    text += "\n";
    text += "# Logs: log_level is error, warning, info or debug; access_log is all, errors or off.\n";
    text += "log_level = info\n";
    text += "access_log = all\n";
    return text;
}

Status writeDefault(const std::string& path) {
    PALISOR_ASSIGN_OR_RETURN(std::string secret, randomHex(SessionSecretRandomBytes));
    std::string text = defaultText(secret);
    // `text` holds the secret from here on, so this copy is wiped at once and `text` on both ways
    // out below.
    OPENSSL_cleanse(secret.data(), secret.size());
    // O_TRUNC empties a file that already exists; Load() comes here only after stat() has reported
    // that there is none.
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, NewFileMode));
    if (file.get() < 0) {
        OPENSSL_cleanse(text.data(), text.size());
        return pathError("open", path, errno);
    }
    Status written = writeAllAt(file.get(), path, text, 0);
    OPENSSL_cleanse(text.data(), text.size());
    return written;
}

Result<std::string> replaceValue(std::string_view text, std::string_view key, std::string_view value) {
    // Find the first line carrying the key; lines are the pieces between "\n"s, so replacing one
    // piece and joining again keeps every other byte, a final "\n" included.
    size_t start = 0;
    // The comparison includes size() so that the piece after a final newline, or an empty text, is
    // visited once; `start` then becomes size() + 1 and the loop ends.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = trimSpace(text.substr(start, end - start));
        std::string_view lineKey;
        std::string_view lineValue;
        // Commented-out settings are passed over, so a key that appears only as "# key = value"
        // counts as not found.
        if (!line.empty() && line.front() != '#' && splitLine(line, lineKey, lineValue) && lineKey == key) {
            // The whole line is rebuilt, so its indentation and column spacing are not kept. In "a
            // = 1\nb =\n" key b spans 6 to 9; with value 2 the result is "a = 1\nb = 2\n".
            std::string replaced(text.substr(0, start));
            replaced += key;
            replaced += " = ";
            replaced += value;
            replaced += text.substr(end);
            return replaced;
        }
        start = end + 1;
    }
    return Error(fmt::format("key {} not found", quote(key)));
}

// Returns the bytes exactly as stored, with no line handling, because updateConfigValue() passes
// this text on as the one to restore when a rewrite fails.
Result<std::string> readWholeFile(const std::string& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return pathError("open", path, errno);
    std::string text;
    std::vector<char> chunk(ReadChunkBytes);
    for (;;) {
        ssize_t n = readSome(file.get(), chunk.data(), chunk.size());
        if (n < 0) return pathError("read", path, errno);
        if (n == 0) return text;
        text.append(chunk.data(), static_cast<size_t>(n));
    }
}

Status rewriteInPlace(const std::string& path, const std::string& old, const std::string& text) {
    // Rewritten in place, never through a rename: the file may be a single-file mount into a
    // container. It is not truncated first, so that a failed write can put the old text back
    // instead of leaving the file cut short.
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, NewFileMode));
    if (file.get() < 0) return pathError("open", path, errno);
    // The file holds the session secret: a mode that lets other users read it is narrowed to
    // its owner's; one that passes (0600, or 0640 for the service's group) is kept. Where the
    // change is not allowed (a file of another owner) the rewrite goes on, and the start-up
    // warning about the mode says so.
    struct stat status {};
    // The mode is taken from the open descriptor, so the check and the change below concern the
    // very file being written, whatever happens to the path meanwhile.
    if (::fstat(file.get(), &status) == 0 && FileModeProblem(path, status.st_mode, status.st_gid)) {
        (void)::fchmod(file.get(), NewFileMode);
    }
    Status written = writeAllAt(file.get(), path, text, 0);
    if (!written) {
        Status restored = writeAllAt(file.get(), path, old, 0);
        // The write's own error is the one to report; a cut that fails too leaves the old text
        // followed by what the failed write left.
        if (restored && ::ftruncate(file.get(), static_cast<off_t>(old.size())) != 0) return written;
        return written;
    }
    // Cutting comes after the write, since a shorter new text leaves the old tail behind: 880
    // bytes written over 900 would end with 20 stale ones.
    if (::ftruncate(file.get(), static_cast<off_t>(text.size())) != 0) return pathError("truncate", path, errno);
    return Ok();
}

Status writeNewFile(const std::string& path, std::string_view text) {
    // With O_EXCL an existing file makes the call fail, so nothing is ever overwritten here and
    // the mode applies to a file that is really new.
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, NewFileMode));
    if (file.get() < 0) return pathError("create", path, errno);
    Status written = writeAllAt(file.get(), path, text, 0);
    // Reached only when this call created the file, so what is removed is its own partial output.
    // The write error was stored before, so unlink() cannot disturb it.
    if (!written) ::unlink(path.c_str());
    return written;
}

Status updateConfigValue(const std::string& path, std::string_view key, std::string_view value) {
    PALISOR_ASSIGN_OR_RETURN(std::string old, readWholeFile(path));
    auto text = replaceValue(old, key, value);
    // replaceValue() knows no path, so its error is replaced by one that names the file.
    if (!text) return Error(fmt::format("key {} not found in {}", quote(key), path));
    return rewriteInPlace(path, old, *text);
}

Result<std::string> randomHex(size_t bytes) {
    static constexpr char HexDigits[] = "0123456789abcdef";
    std::vector<unsigned char> random(bytes);
    // RAND_bytes() takes an int, so `bytes` must fit one. A request for zero bytes skips the call
    // and gives an empty text.
    if (bytes > 0 && RAND_bytes(random.data(), static_cast<int>(bytes)) != 1) {
        return Error::wrap("generate random bytes", Error(openSSLErrorText()));
    }
    std::string text;
    text.reserve(bytes * 2);
    for (unsigned char b : random) {
        // High half first, so the byte 0x3f is written "3f".
        text.push_back(HexDigits[b >> 4]);
        text.push_back(HexDigits[b & 0x0F]);
    }
    OPENSSL_cleanse(random.data(), random.size());
    return text;
}

std::string strVal(const Values& values, std::string_view key, std::string_view fallback) {
    auto found = values.find(key);
    // A key that is present but empty counts as missing, so "port =" still gets the default.
    if (found == values.end() || found->second.empty()) return std::string(fallback);
    return found->second;
}

int64_t intVal(const Values& values, std::string_view key, int64_t fallback) {
    auto found = values.find(key);
    if (found == values.end()) return fallback;
    std::optional<int64_t> number = parseInt64(found->second);
    // Text that is no number, zero and negative values all fall back silently: "poll_interval_sec
    // = 0" gives 15. Settings where a typo must be reported are parsed in Read() with parseInt64()
    // instead.
    if (!number || *number <= 0) return fallback;
    return *number;
}

std::optional<bool> boolVal(const Values& values, std::string_view key, bool fallback) {
    auto found = values.find(key);
    if (found == values.end() || found->second.empty()) return fallback;
    std::string value = asciiLower(found->second);
    if (value == "true" || value == "yes" || value == "on" || value == "1") return true;
    if (value == "false" || value == "no" || value == "off" || value == "0") return false;
    // An unknown word is neither true nor the fallback; the empty result lets Read() refuse the
    // file instead of guessing.
    return std::nullopt;
}

}  // namespace detail

bool Config::VerifyUIPassword(std::string_view plaintext) const {
    // Load() always returns a hash in UIPassword, so the byte comparison below serves a Config
    // that came straight from Read() with a plain password.
    if (detail::isBcryptHash(UIPassword)) return bcryptMatches(plaintext, UIPassword);
    if (plaintext.size() != UIPassword.size()) return false;
    unsigned char difference = 0;
    for (size_t i = 0; i < plaintext.size(); ++i) {
        // Differences are gathered over all bytes without an early exit, so the time taken does
        // not show where the first mismatch lies. The lengths were found equal above.
        difference |= static_cast<unsigned char>(plaintext[i] ^ UIPassword[i]);
    }
    return difference == 0;
}

bool Config::CscliAvailable() const {
    struct stat status {};
    // Tests only that something exists at the path, not that it can be run. It asks the file
    // system on each call, so a tool that appears or goes away later is noticed.
    return ::stat(CscliPath.c_str(), &status) == 0;
}

// Builds a well-formed hash from a random salt and random digest characters without running
// bcrypt. Prefix and cost come from `like` when it is a bcrypt hash, so checking a password
// against the result takes the same amount of work as checking it against `like`.
Result<std::string> DecoyHash(std::string_view like) {
    // "$2a$" and a two-digit cost, as in "$2a$10$...".
    std::string prefix = "$2a$";
    unsigned long cost = BcryptCost;
    // The length is tested before the fixed positions are read. In "$2b$12$..." the characters at
    // 4 and 5 are "1" and "2" and the one at 6 is "$", giving cost 12. Anything else keeps "$2a$"
    // and the default cost.
    if (detail::isBcryptHash(like) && like.size() > 7 && like[6] == '$' && like[4] >= '0' && like[4] <= '9' &&
        like[5] >= '0' && like[5] <= '9') {
        prefix = std::string(like.substr(0, 4));
        cost = static_cast<unsigned long>(like[4] - '0') * 10 + static_cast<unsigned long>(like[5] - '0');
    }
    // One buffer serves both parts: the first 16 bytes become the salt, and the 31 after them
    // choose one digest character each.
    unsigned char random[BcryptSaltBytes + BcryptDigestChars];
    if (RAND_bytes(random, sizeof random) != 1) return Error::wrap("generate random bytes", Error(openSSLErrorText()));
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    const char* salt = crypt_gensalt_rn(prefix.c_str(), cost, reinterpret_cast<const char*>(random), BcryptSaltBytes,
                                        setting, sizeof setting);
    if (salt == nullptr) return Error(fmt::format("bcrypt: make salt: {}", detail::errnoText(errno)));
    // bcrypt's own alphabet for the digest part.
    static constexpr char Alphabet[] = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string hash = setting;
    // 256 is a multiple of 64, so the remainder picks every character of the alphabet equally
    // often.
    for (size_t i = 0; i < BcryptDigestChars; ++i) hash.push_back(Alphabet[random[BcryptSaltBytes + i] % 64]);
    OPENSSL_cleanse(random, sizeof random);
    if (hash.size() != BcryptHashLength) return Error("bcrypt: making the decoy hash failed");
    return hash;
}

bool VerifyPasswordHash(std::string_view plaintext, std::string_view hash) { return bcryptMatches(plaintext, hash); }

namespace {

// Set by main() before any other thread runs; read-only afterwards.
Layout& layout() {
    static Layout instance = Layout::BuildTree;
    return instance;
}

std::string& chosenFile() {
    // Empty means that no path was chosen; ConfigFile() then looks further.
    static std::string instance;
    return instance;
}

// True when `gid` is the service's group.
bool isServiceGroup(unsigned gid) {
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(GroupBufferBytes);
    std::string name(ServiceGroup);
    // `entry` points into `buffer` for its strings, so the buffer must live as long as the entry
    // is used. A failed lookup and an unknown group both answer false, which makes
    // FileModeProblem() report the file rather than pass it.
    if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return false;
    }
    return found->gr_gid == gid;
}

}  // namespace

void UseLayout(Layout chosen) { layout() = chosen; }

Layout CurrentLayout() { return layout(); }

std::string DefaultConfigFile() {
    return std::string(layout() == Layout::Installed ? InstalledConfigFile : BuildTreeConfigFile);
}

void UseConfigFile(std::string path) { chosenFile() = std::move(path); }

std::string ConfigFile() {
    // A path set through UseConfigFile() wins over the CONFIG_FILE variable, and that wins over
    // the layout's default. A variable that is set but empty counts as unset.
    if (!chosenFile().empty()) return chosenFile();
    const char* value = std::getenv("CONFIG_FILE");
    if (value == nullptr || value[0] == '\0') return DefaultConfigFile();
    return value;
}

std::optional<std::string> FileModeProblem(const std::string& path, unsigned mode, unsigned gid) {
    // Callers pass st_mode as it is; the mask removes the file type and leaves the permission bits
    // that the message prints.
    mode &= 07777;
    bool groupReads = (mode & GroupRead) != 0;
    // 0600 passes outright. 0640 passes when the group is the process's own or the service's. 0644
    // leaves 0004 under the mask and is reported whatever the group. The group database is asked
    // last, only when the cheaper tests have not decided.
    if ((mode & NeverAllowed) == 0 && (!groupReads || gid == ::getegid() || isServiceGroup(gid))) return std::nullopt;
    return fmt::format(
        "{} may be read by other users (mode {:04o}): it holds the machine password and the session secret; "
        "chmod 600 it, or 640 with the group {} (chown root:{})",
        path, mode, ServiceGroup, ServiceGroup);
}

Result<std::string> HashPassword(std::string_view password) {
    if (password.size() > MaxPasswordBytes) return Error("bcrypt: password length exceeds 72 bytes");
    // crypt_rn() would stop at the NUL and hash only the part before it, so the password is
    // refused instead.
    if (password.find('\0') != std::string_view::npos) return Error("bcrypt: password contains a NUL byte");

    unsigned char random[BcryptSaltBytes];
    if (RAND_bytes(random, sizeof random) != 1) {
        return Error::wrap("generate random bytes", Error(openSSLErrorText()));
    }
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    const char* salt = crypt_gensalt_rn("$2a$", BcryptCost, reinterpret_cast<const char*>(random), sizeof random,
                                        setting, sizeof setting);
    // Wiped before the result is checked, so it happens on the failure path as well; the salt is
    // already encoded in `setting`.
    OPENSSL_cleanse(random, sizeof random);
    if (salt == nullptr) return Error(fmt::format("bcrypt: make salt: {}", detail::errnoText(errno)));

    std::string plain(password);
    auto data = std::make_unique<crypt_data>();
    const char* hashed = crypt_rn(plain.c_str(), setting, data.get(), sizeof(crypt_data));
    std::string hash;
    // `hashed` points into `data`, so the text must be copied before the wipe below.
    if (hashed != nullptr && hashed[0] != '*') hash = hashed;
    OPENSSL_cleanse(data.get(), sizeof(crypt_data));
    OPENSSL_cleanse(plain.data(), plain.size());
    // One length test covers every failure: a null result and a "*" text both left `hash` empty.
    if (hash.size() != BcryptHashLength) return Error("bcrypt: hashing failed");
    return hash;
}

Result<std::vector<std::string>> parsePublicHosts(std::string_view text) {
    std::vector<std::string> hosts;
    for (std::string_view entry : listEntries(text)) {
        // An IPv6 address may be written with or without its brackets.
        std::string written(entry);
        if (entry.find(':') != std::string_view::npos && parseIPAddress(entry)) {
            written.insert(written.begin(), '[');
            written.push_back(']');
        }
        auto host = hostName(written);
        if (!host) return Error(fmt::format("{} is no host name or address", quote(entry)));
        // Duplicates are compared in the form hostName() returned, not as typed. The first
        // occurrence keeps its place in the list.
        if (std::find(hosts.begin(), hosts.end(), *host) == hosts.end()) hosts.push_back(std::move(*host));
    }
    return hosts;
}

Result<Config> Read(const std::string& path) {
    auto values = detail::parseFile(path);
    if (!values) return Error::wrap(fmt::format("parse {}", path), values.error());

    // Reads a setting without a default: a missing key and an empty value both give an empty text,
    // which the checks below treat as not set.
    auto stored = [&](std::string_view key) { return detail::strVal(*values, key, ""); };
    Config config;
    config.Port = detail::strVal(*values, "port", DefaultPort);
    config.CrowdSecAPIURL = detail::strVal(*values, "crowdsec_api_url", DefaultCrowdSecAPIURL);
    config.CrowdSecAPILogin = stored("crowdsec_api_login");
    config.CrowdSecAPIPassword = stored("crowdsec_api_password");
    config.CscliPath = detail::strVal(*values, "cscli_path", DefaultCscliPath);
    config.UIUsername = detail::strVal(*values, "ui_username", DefaultUIUsername);
    config.UIPassword = stored("ui_password");
    config.UISessionSecret = stored("ui_session_secret");
    config.PollIntervalSec = detail::intVal(*values, "poll_interval_sec", DefaultPollIntervalSec);
    // Too large a value is lowered rather than refused: 5000 becomes 4096. Zero or text that is no
    // number gives the default of 64 through intVal().
    config.MaxEngineAnswerMB =
        std::min(detail::intVal(*values, "max_engine_answer_mb", DefaultMaxEngineAnswerMB), MaxEngineAnswerMBLimit);
    // Refused rather than replaced by the default: a typo would hide every stale agent.
    std::string stale = stored("stale_after_minutes");
    if (stale.empty()) {
        config.StaleAfterMinutes = DefaultStaleAfterMinutes;
    } else {
        auto minutes = parseInt64(stale);
        if (!minutes || *minutes < 1 || *minutes > MaxStaleAfterMinutes) {
            return Error(fmt::format("stale_after_minutes must be a whole number of minutes from 1 to {} in {}",
                                     MaxStaleAfterMinutes, path));
        }
        config.StaleAfterMinutes = *minutes;
    }
    auto cookieSecure = detail::boolVal(*values, "cookie_secure", false);
    if (!cookieSecure) return Error(fmt::format("cookie_secure must be true or false in {}", path));
    config.CookieSecure = *cookieSecure;
    config.TLSCertFile = stored("tls_cert_file");
    config.TLSKeyFile = stored("tls_key_file");
    auto proxies = parseNetworkList(stored("trusted_proxies"));
    if (!proxies) return Error::wrap(fmt::format("trusted_proxies in {}", path), proxies.error());
    config.TrustedProxies = std::move(*proxies);
    config.AuditLog = stored("audit_log");
    auto hosts = parsePublicHosts(stored("public_hosts"));
    if (!hosts) return Error::wrap(fmt::format("public_hosts in {}", path), hosts.error());
    config.PublicHosts = std::move(*hosts);
    std::string memory = stored("max_unauthenticated_memory_mb");
    if (memory.empty()) {
        config.MaxUnauthenticatedMemoryMB = DefaultMaxUnauthenticatedMemoryMB;
    } else {
        auto megabytes = parseInt64(memory);
        if (!megabytes || *megabytes < MinUnauthenticatedMemoryMB || *megabytes > MaxUnauthenticatedMemoryMB) {
            return Error(
                fmt::format("max_unauthenticated_memory_mb must be a whole number of megabytes from {} to {} "
                            "in {}",
                            MinUnauthenticatedMemoryMB, MaxUnauthenticatedMemoryMB, path));
        }
        config.MaxUnauthenticatedMemoryMB = *megabytes;
    }
    // The fallback here is the value a fresh Config already carries, so these two defaults live
    // with the type and not among the constants above.
    config.CrowdsecPath = detail::strVal(*values, "crowdsec_path", config.CrowdsecPath);
    config.EngineReload = detail::strVal(*values, "engine_reload", config.EngineReload);
    // Only the form is checked: a relative path is refused, but whether the pid file exists is not
    // looked at here.
    if (config.EngineReload != "systemd" && config.EngineReload != "off" && !config.EngineReload.starts_with('/')) {
        return Error(fmt::format(
            "engine_reload must be systemd, off or the absolute path of the engine's pid file in {}", path));
    }
    std::string level = detail::strVal(*values, "log_level", "info");
    auto parsedLevel = log::parseLevel(level);
    if (!parsedLevel) return Error(fmt::format("log_level must be error, warning, info or debug in {}", path));
    config.LogLevel = *parsedLevel;
    std::string accessLog = detail::strVal(*values, "access_log", "all");
    auto parsedAccessLog = log::parseAccessLog(accessLog);
    if (!parsedAccessLog) return Error(fmt::format("access_log must be all, errors or off in {}", path));
    config.AccessLog = *parsedAccessLog;

    // Required settings are checked after the others have been parsed, so a malformed value is
    // reported before a missing login. The first problem found ends the reading.
    if (config.CrowdSecAPILogin.empty()) return Error(fmt::format("crowdsec_api_login is required in {}", path));
    if (config.CrowdSecAPIPassword.empty()) return Error(fmt::format("crowdsec_api_password is required in {}", path));
    if (config.UIPassword.empty()) return Error(fmt::format("ui_password is required in {}", path));
    if (config.UISessionSecret.size() < MinSessionSecretBytes) {
        return Error(fmt::format("ui_session_secret must be at least 32 characters in {}", path));
    }
    // Comparing the two empty() results is true exactly when one is set and the other is not; both
    // set means HTTPS, neither means plain HTTP.
    if (config.TLSCertFile.empty() != config.TLSKeyFile.empty()) {
        return Error(fmt::format("tls_cert_file and tls_key_file must be set together in {}", path));
    }
    return config;
}

std::optional<std::string> TLSKeyFileWarning(const std::string& keyFile) {
    struct stat status {};
    if (keyFile.empty() || ::stat(keyFile.c_str(), &status) != 0) return std::nullopt;
    // Only the bits for others count: 0640 gives no warning and 0644 does. A key file that cannot
    // be examined gives none either.
    if ((status.st_mode & S_IRWXO) == 0) return std::nullopt;
    return fmt::format(
        "tls_key_file {} may be read by other users (mode {:04o}): anyone who reads it can pose as "
        "this server; chmod 600 it (or 640 with a group that may read keys)",
        keyFile, status.st_mode & 07777);
}

Result<Config> Load() {
    std::string path = ConfigFile();
    bool installed = layout() == Layout::Installed;

    struct stat status {};
    // Only a file that does not exist leads to creating one. Any other stat() failure, such as a
    // directory that may not be searched, goes on to Read(), whose open() reports the cause.
    if (::stat(path.c_str(), &status) != 0 && errno == ENOENT) {
        // The installed program never writes its configuration: palisor-setup does.
        if (installed) return Error(MissingFileMessage(path));
        Status written = detail::writeDefault(path);
        if (!written) return Error::wrap(fmt::format("create {}", path), written.error());
        // A successful creation is still returned as an error, because the new file lacks required
        // values and start-up cannot go on. The FirstRunError payload carries the path and lets a
        // caller tell this case from a real failure.
        return Error::withPayload(
            fmt::format("{} created — fill in crowdsec_api_login and crowdsec_api_password, then restart", path),
            FirstRunError{path});
    }

    PALISOR_ASSIGN_OR_RETURN(Config config, Read(path));
    if (!detail::isBcryptHash(config.UIPassword)) {
        if (installed) return Error(PlainPasswordMessage(path));
        auto hash = HashPassword(config.UIPassword);
        if (!hash) return Error::wrap("hash ui_password", hash.error());
        // The hash replaces the plain text in memory before the save is tried, so a file that
        // cannot be written costs only a warning; the plain password then stays in the file and is
        // hashed again at the next start.
        config.UIPassword = std::move(*hash);
        Status saved = detail::updateConfigValue(path, "ui_password", config.UIPassword);
        if (saved) {
            log::print(fmt::format("ui_password hashed and saved to {}", path));
        } else {
            log::warn(fmt::format("could not save hashed ui_password to {}: {}", path, saved.error().text()));
        }
    }
    // Checked after the save because rewriteInPlace() may have narrowed the mode by then, so the
    // warning speaks only of a problem that is still there.
    if (::stat(path.c_str(), &status) == 0) {
        if (auto problem = FileModeProblem(path, status.st_mode, status.st_gid)) log::warn(*problem);
    }
    return config;
}

std::string MissingFileMessage(const std::string& path) {
    return fmt::format(
        "{} does not exist: palisor-setup writes it on a machine that runs the engine, or copy "
        "/usr/share/doc/palisor/palisor.conf.example there and fill it in",
        path);
}

std::string PlainPasswordMessage(const std::string& path) {
    return fmt::format(
        "ui_password in {} is plain text, and the installed service never writes its configuration: put its "
        "bcrypt hash there instead (made by palisor -pwhash)",
        path);
}

}  // namespace palisor::config
