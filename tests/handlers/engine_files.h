// EngineFiles: a private configuration directory for the page tests of the engine's controls,
// named by the fake cscli's "config show", with a stand-in for the engine's program whose
// configuration test passes or fails as the test says, and the harness pointed at both.
//
//   PageHarness h;
//   EngineFiles files(h);                       // config show answered, crowdsec_path set
//   files.write("parsers/s02-enrich/whitelists.yaml", "...");
//   h.post("/allowlist/add", {{"value", "192.0.2.7"}, {"reason", "office"}});
//   files.read(files.allowlist());
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "handlers/harness.h"

namespace palisor::testing {

class EngineFiles {
public:
    explicit EngineFiles(PageHarness& harness, std::string reload = "off") {
        char name[] = "/tmp/palisor-engine-files-XXXXXX";
        dir = ::mkdtemp(name);
        std::filesystem::create_directories(dir + "/etc/parsers/s02-enrich");
        harness.cscli.answer({"config", "show", "-o", "json"},
                             {.Stdout = R"({"FilePath":")" + dir + R"(/config.yaml","ConfigPaths":{"ConfigDir":")" +
                                        dir + R"(/etc","SimulationFilePath":")" + dir + R"(/etc/simulation.yaml"}})"});
        testPasses(true);
        harness.config.CrowdsecPath = program();
        harness.config.EngineReload = std::move(reload);
        EXPECT_TRUE(harness.rebuild());
    }
    ~EngineFiles() { std::filesystem::remove_all(dir); }
    EngineFiles(const EngineFiles&) = delete;
    EngineFiles& operator=(const EngineFiles&) = delete;

    // The stand-in for the engine's program: its configuration test passes, or fails saying so
    // when the allowlist holds `refused` (every time, for "*").
    void testPasses(bool passes, const std::string& refused = "*") const {
        std::ofstream script(program());
        script << "#!/bin/sh\n";
        if (!passes && refused != "*") script << "grep -qF '" << refused << "' " << allowlist() << " || exit 0\n";
        if (!passes) script << "echo 'time=\"x\" level=fatal msg=\"crowdsec init: the engine refuses it\"'\nexit 1\n";
        script.close();
        std::filesystem::permissions(program(), std::filesystem::perms::owner_all);
    }

    std::string program() const { return dir + "/crowdsec"; }
    std::string allowlist() const { return dir + "/etc/parsers/s02-enrich/palisor-allowlist.yaml"; }

    void write(const std::string& relative, const std::string& text) const {
        std::filesystem::path path = dir + "/etc/" + relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path);
        std::stringstream buffer;
        buffer << in.rdbuf();
        return buffer.str();
    }

    std::string dir;
};

}  // namespace palisor::testing
