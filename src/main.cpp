// Program entry: answers -pwhash, -version, -check-config and -setup, or loads the configuration
// and starts the dashboard.
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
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

int main(int argc, char** argv) {
    namespace config = palisor::config;
    namespace log = palisor::log;
    namespace service = palisor::service;

    config::UseLayout(palisor::program::InBuildTree() ? config::Layout::BuildTree : config::Layout::Installed);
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
    if (!options.configPath.empty()) config::UseConfigFile(options.configPath);

    if (options.version) {
        const palisor::BuildInfo& build = palisor::Build();
        log::writeAll(STDOUT_FILENO, config::versionText(build.Version, build.Commit, build.Type));
        return 0;
    }
    if (options.checkConfig) return service::RunCheckConfig();
    if (options.setup) return service::RunSetup(options);

    if (!options.pwhash.empty()) {
        auto hash = config::HashPassword(options.pwhash);
        if (!hash) log::fatal(fmt::format("hash password: {}", hash.error().text()));
        log::writeAll(STDOUT_FILENO, *hash + "\n");
        return 0;
    }

    auto loaded = config::Load();
    if (!loaded) {
        if (loaded.error().as<config::FirstRunError>() != nullptr) {
            log::print(loaded.error().text());
            return 0;
        }
        log::fatal(fmt::format("configuration error: {}", loaded.error().text()));
    }
    log::setLevel(loaded->LogLevel);
    return palisor::app::startServer(*loaded);
}
