// Program entry: answers -pwhash, -version, -check-config and -setup, or loads the configuration
// and starts the dashboard.
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/startup.h"
#include "base/log.h"
#include "base/program.h"
#include "build_info.h"
#include "config/config.h"
#include "config/options.h"
#include "service/check.h"
#include "service/setup.h"

namespace {

// The most bytes of standard input -pwhash reads: a password longer than bcrypt takes is refused
// by the hasher, with its own words.
constexpr size_t MaxPasswordInput = 4096;

// One line of the terminal, typed without echo.
palisor::Result<std::string> askOnTerminal(const char* prompt) {
    // Kept as found and put back once the line is read; otherwise the shell would be left without
    // echo after the program ends.
    termios saved{};
    if (::tcgetattr(STDIN_FILENO, &saved) != 0) return palisor::Error("cannot read the terminal's settings");
    termios silent = saved;
    // Only ECHO is cleared. Line editing stays as the terminal had it, so erase keys normally
    // still work while the password is typed.
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Prompts go to standard error, so that standard output carries the hash alone and can be
    // redirected.
    palisor::log::writeAll(STDERR_FILENO, prompt);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
    std::string line;
    char c = 0;
    while (line.size() <= MaxPasswordInput) {
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        // End of input and a read error end the line just as Enter does: what was typed until then
        // is returned, and readPassword refuses it if it is empty.
        if (n <= 0 || c == '\n') break;
        line.push_back(c);
    }
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    palisor::log::writeAll(STDERR_FILENO, "\n");
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// The password to hash: asked for twice on a terminal, else the whole of standard input without
// one final line end (so that `printf '%s\n' PASSWORD | palisor -pwhash` works). Never from the
// command line, which every user of the machine can read.
palisor::Result<std::string> readPassword() {
    if (::isatty(STDIN_FILENO) == 1) {
        PALISOR_ASSIGN_OR_RETURN(std::string first, askOnTerminal("Password: "));
        PALISOR_ASSIGN_OR_RETURN(std::string again, askOnTerminal("Repeat the password: "));
        // The result is kept in a bool so that the second copy can be wiped at once, whichever way
        // the comparison went. OPENSSL_cleanse does the wiping because a compiler may drop a plain
        // memset of memory that is not read again.
        bool same = first == again;
        OPENSSL_cleanse(again.data(), again.size());
        if (!same) {
            OPENSSL_cleanse(first.data(), first.size());
            return palisor::Error("the two passwords differ");
        }
        if (first.empty()) return palisor::Error("no password given");
        return first;
    }
    std::string input;
    char buffer[512];
    // The limit is tested before each read, so input may pass it by one buffer: at 4096 bytes
    // another 512 can still come in, giving 4608. The excess is kept, so the hasher sees an
    // overlong password and not one silently cut to fit.
    while (input.size() <= MaxPasswordInput) {
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return palisor::Error(fmt::format("read standard input: {}", std::strerror(errno)));
        if (n == 0) break;
        input.append(buffer, static_cast<size_t>(n));
    }
    OPENSSL_cleanse(buffer, sizeof buffer);
    // The order matters: "pw\r\n" loses its line feed first, then the carriage return. At most one
    // of each goes, so "pw\n\n" keeps a line feed and is refused below.
    if (input.ends_with('\n')) input.pop_back();
    if (input.ends_with('\r')) input.pop_back();
    if (input.find('\n') != std::string::npos) {
        OPENSSL_cleanse(input.data(), input.size());
        return palisor::Error("the password on standard input must be one line");
    }
    if (input.empty()) return palisor::Error("no password on standard input");
    return input;
}

}  // namespace

int main(int argc, char** argv) {
    namespace config = palisor::config;
    namespace log = palisor::log;
    namespace service = palisor::service;

    config::UseLayout(palisor::program::InBuildTree() ? config::Layout::BuildTree : config::Layout::Installed);
    // Skips the program name. With argc 0 both ends of the range are argv, which gives an empty
    // list.
    std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    config::Options options = config::parseOptions(args);
    switch (options.outcome) {
        case config::Options::Outcome::Help:
            log::writeAll(STDOUT_FILENO, config::usageText(config::DefaultConfigFile()));
            return 0;
        case config::Options::Outcome::Error:
            log::writeAll(STDERR_FILENO, options.message + "\n" + config::usageText(config::DefaultConfigFile()));
            return 2;
        case config::Options::Outcome::Run:
            break;
    }
    // Has to precede -check-config, -setup and Load, so that they run with the file named on the
    // command line.
    if (!options.configPath.empty()) config::UseConfigFile(options.configPath);

    // When several of these options are given, the first one tested here wins: -version,
    // -check-config, -setup, then -pwhash. None of them reaches the Load call below.
    if (options.version) {
        const palisor::BuildInfo& build = palisor::Build();
        log::writeAll(STDOUT_FILENO, config::versionText(build.Version, build.Commit, build.Type));
        return 0;
    }
    if (options.checkConfig) return service::RunCheckConfig();
    if (options.setup) return service::RunSetup(options);

    if (options.pwhash) {
        auto password = readPassword();
        if (!password) log::fatal(fmt::format("hash password: {}", password.error().text()));
        auto hash = config::HashPassword(*password);
        // Wiped before the hash is looked at, so the password is gone on success and on failure
        // alike.
        OPENSSL_cleanse(password->data(), password->size());
        if (!hash) log::fatal(fmt::format("hash password: {}", hash.error().text()));
        log::writeAll(STDOUT_FILENO, *hash + "\n");
        return 0;
    }

    auto loaded = config::Load();
    if (!loaded) {
        // A first run is reported as a plain message with exit status 0; any other load error is
        // fatal.
        if (loaded.error().as<config::FirstRunError>() != nullptr) {
            log::print(loaded.error().text());
            return 0;
        }
        log::fatal(fmt::format("configuration error: {}", loaded.error().text()));
    }
    log::setLevel(loaded->LogLevel);
    return palisor::app::startServer(*loaded);
}
