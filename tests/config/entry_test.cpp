// Tests of the program entry, run as a child process in a scratch directory: the -pwhash answer,
// the option parser's help and errors, the first-run stop, and configuration failures.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/detail.h"
#include "config/options.h"
#include "config/scratch.h"
#include "fakes/fake_cscli.h"

extern char** environ;

namespace palisor::config {
namespace {

using palisor::testing::exists;
using palisor::testing::modeBits;
using palisor::testing::readFile;
using palisor::testing::ScratchDir;
using palisor::testing::validConfig;
using palisor::testing::writeFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A run never takes long; the alarm ends a stuck child so that the test fails instead of hanging.
constexpr unsigned ChildTimeLimitSeconds = 60;

struct ProgramRun {
    bool exited = false;  // false: ended by a signal (a crash)
    int status = -1;
    std::string out;
    std::string err;
};

// What JOURNAL_STREAM tells the program: nothing, the device and inode of its standard error
// (as systemd does), or those of another file (as a child of a service sees it).
enum class Journal { Unset, OwnStderr, OtherFile };

struct RunOptions {
    std::optional<std::string> configFile = {};  // CONFIG_FILE; unset when empty optional
    std::string program = PALISOR_EXECUTABLE;
    rlim_t fileSizeLimit = RLIM_INFINITY;
    Journal journal = Journal::Unset;
    std::string input = {};  // standard input (never a terminal)
};

std::string deviceAndInode(const std::string& path, ino_t inodeOffset = 0) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) ADD_FAILURE() << "stat " << path;
    return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino + inodeOffset);
}

// Runs the program with `args` in `workDir`. Its output is collected in files outside `workDir`
// so that the tests can see every file the program creates there.
ProgramRun runPalisor(const std::vector<std::string>& args, const std::string& workDir,
                      const RunOptions& options = {}) {
    ScratchDir outputDir;
    std::string outPath = outputDir.path("stdout");
    std::string errPath = outputDir.path("stderr");
    std::string inPath = outputDir.path("stdin");
    writeFile(inPath, options.input);

    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string_view(*e).starts_with("CONFIG_FILE=")) continue;
        if (std::string_view(*e).starts_with("JOURNAL_STREAM=")) continue;
        envStrings.emplace_back(*e);
    }
    if (options.configFile) envStrings.push_back("CONFIG_FILE=" + *options.configFile);
    if (options.journal != Journal::Unset) {
        // Made here so that its inode is known; the child's open keeps it.
        writeFile(errPath, "");
        envStrings.push_back("JOURNAL_STREAM=" +
                             deviceAndInode(errPath, options.journal == Journal::OwnStderr ? 0 : 1));
    }
    std::vector<char*> envp;
    envp.reserve(envStrings.size() + 1);
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argStrings{options.program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(argStrings.size() + 1);
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid == 0) {
        int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = ::open(inPath.c_str(), O_RDONLY);
        if (out < 0 || err < 0 || in < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0 ||
            ::dup2(in, STDIN_FILENO) < 0) {
            ::_exit(126);
        }
        if (::chdir(workDir.c_str()) != 0) ::_exit(126);
        if (options.fileSizeLimit != RLIM_INFINITY) {
            ::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{};
            ::getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = options.fileSizeLimit;
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
        }
        ::alarm(ChildTimeLimitSeconds);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ProgramRun run;
    int wstatus = 0;
    if (pid < 0 || ::waitpid(pid, &wstatus, 0) != pid) {
        ADD_FAILURE() << "could not run " << PALISOR_EXECUTABLE;
        return run;
    }
    run.exited = WIFEXITED(wstatus);
    run.status = run.exited ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
    run.out = readFile(outPath);
    run.err = readFile(errPath);
    return run;
}

// The messages of the log entries in `err`, each checked for its date and time prefix.
std::vector<std::string> logMessages(const std::string& err) {
    static const std::regex Entry(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*))");
    std::vector<std::string> messages;
    size_t start = 0;
    while (start < err.size()) {
        size_t end = err.find('\n', start);
        EXPECT_NE(end, std::string::npos) << "log entry without a line end: " << err.substr(start);
        if (end == std::string::npos) end = err.size();
        std::string line = err.substr(start, end - start);
        std::smatch match;
        if (std::regex_match(line, match, Entry)) {
            messages.push_back(match[1].str());
        } else if (!messages.empty()) {
            // A multi-line entry (the start-up's sign-in failure message) continues here.
            messages.back() += "\n" + line;
        } else {
            ADD_FAILURE() << "not a log entry: " << line;
        }
        start = end + 1;
    }
    return messages;
}

std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    return names;
}

std::string firstRunNotice(const std::string& path) {
    return path + " created — fill in crowdsec_api_login and crowdsec_api_password, then restart";
}

// The first-run file: mode 0600 and the default text around a fresh secret.
void expectDefaultFile(const std::string& path) {
    EXPECT_EQ(modeBits(path), 0600u);
    std::string text = readFile(path);
    std::smatch secret;
    ASSERT_TRUE(std::regex_search(text, secret, std::regex("\nui_session_secret = ([0-9a-f]{64})\n"))) << text;
    EXPECT_EQ(text, detail::defaultText(secret[1].str()));
}

TEST(Entry, PwhashHashesStandardInputAndReadsNoConfiguration) {
    for (const std::string input : {"my pass\n", "my pass", "my pass\r\n"}) {
        for (const char* flag : {"-pwhash", "--pwhash"}) {
            ScratchDir work;
            // Even a broken configuration file is not looked at.
            std::string config = work.path("broken.conf");
            writeFile(config, "not a key value line\n");
            ProgramRun run = runPalisor({flag}, work.dir(), {.configFile = config, .input = input});
            ASSERT_TRUE(run.exited) << flag;
            EXPECT_EQ(run.status, 0) << flag;
            EXPECT_EQ(run.err, "") << flag;
            ASSERT_TRUE(std::regex_match(run.out, std::regex(R"(\$2a\$10\$[./A-Za-z0-9]{53}\n)"))) << run.out;
            Config check;
            check.UIPassword = run.out.substr(0, 60);
            EXPECT_TRUE(check.VerifyUIPassword("my pass")) << flag;
            EXPECT_FALSE(check.VerifyUIPassword("my pas")) << flag;
            EXPECT_THAT(filesIn(work.dir()), ElementsAre("broken.conf"));
            EXPECT_EQ(readFile(config), "not a key value line\n");
        }
    }
}

TEST(Entry, PwhashRefusesWhatIsNoPassword) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{
             {{"-pwhash"}, std::string(73, 'x'), 1, "hash password: bcrypt: password length exceeds 72 bytes"},
             {{"-pwhash"}, "", 1, "hash password: no password on standard input"},
             {{"-pwhash"}, "\n", 1, "hash password: no password on standard input"},
             {{"-pwhash"}, "one\ntwo\n", 1, "hash password: the password on standard input must be one line"},
         }) {
        ScratchDir work;
        ProgramRun run = runPalisor(c.args, work.dir(), {.input = c.input});
        ASSERT_TRUE(run.exited);
        EXPECT_EQ(run.status, c.status) << c.message;
        EXPECT_EQ(run.out, "");
        EXPECT_THAT(logMessages(run.err), ElementsAre(c.message));
        EXPECT_TRUE(filesIn(work.dir()).empty());
    }
    // A password on the command line is refused before anything is hashed.
    for (std::vector<std::string> args : {std::vector<std::string>{"-pwhash", "my pass"}, {"-pwhash=my pass"}}) {
        ScratchDir work;
        ProgramRun run = runPalisor(args, work.dir(), {.input = "my pass\n"});
        ASSERT_TRUE(run.exited);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_THAT(run.err, HasSubstr("-pwhash takes no password: it reads it from standard input"));
    }
}

// A configuration for -check-config: valid, with a cscli that exists.
std::string checkableConfig(
    const std::string& password = "$2a$10$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234") {
    return validConfig(password) + "port = 127.0.0.1:0\ncscli_path = " + fakes::FakeCscli::path() + "\n";
}

// The usage goes to standard output and nothing is written, whatever the configuration file.
TEST(Entry, HelpPrintsUsage) {
    for (const char* flag : {"-h", "-help", "--help", "-h=1", "help"}) {
        ScratchDir work;
        ProgramRun run = runPalisor({flag}, work.dir());
        ASSERT_TRUE(run.exited);
        EXPECT_EQ(run.status, 0) << flag;
        EXPECT_EQ(run.err, "") << flag;
        EXPECT_EQ(run.out, usageText("app_config.conf")) << flag;
        EXPECT_THAT(run.out, HasSubstr("CONFIG_FILE"));
        EXPECT_THAT(run.out, HasSubstr("man 8 palisor"));
        EXPECT_THAT(run.out, HasSubstr("hash a password read from standard input"));
        EXPECT_TRUE(filesIn(work.dir()).empty()) << flag;
    }
}

// A copy of the program outside its build directory behaves as an installed one.
class InstalledCopy {
public:
    InstalledCopy() {
        std::filesystem::create_directories(dir.path("usr/bin"));
        std::filesystem::copy_file(PALISOR_EXECUTABLE, program());
    }
    std::string program() const { return dir.path("usr/bin/palisor"); }
    RunOptions options() const {
        RunOptions run;
        run.program = program();
        return run;
    }

private:
    ScratchDir dir;
};

// Installed, the program reads /etc/palisor/palisor.conf unless told otherwise, never writes a
// configuration (no first-run file, no hash written back) and refuses a plain password.
TEST(Entry, InstalledProgramNeverWritesItsConfiguration) {
    InstalledCopy installed;
    ScratchDir work;
    ProgramRun help = runPalisor({"-h"}, work.dir(), installed.options());
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, usageText("/etc/palisor/palisor.conf"));

    std::string path = work.path("palisor.conf");
    for (const auto& args :
         {std::vector<std::string>{"-config", path}, std::vector<std::string>{"-config", path, "-check-config"}}) {
        ProgramRun missing = runPalisor(args, work.dir(), installed.options());
        ASSERT_TRUE(missing.exited);
        EXPECT_EQ(missing.status, 1) << args.size();
        EXPECT_THAT(logMessages(missing.err), ElementsAre("configuration error: " + MissingFileMessage(path)));
        EXPECT_TRUE(filesIn(work.dir()).empty());
    }

    std::string text = checkableConfig("hunter2");
    writeFile(path, text);
    for (const auto& args :
         {std::vector<std::string>{"-config", path}, std::vector<std::string>{"-config", path, "-check-config"}}) {
        ProgramRun plain = runPalisor(args, work.dir(), installed.options());
        ASSERT_TRUE(plain.exited);
        EXPECT_EQ(plain.status, 1) << args.size();
        EXPECT_THAT(logMessages(plain.err), ::testing::Contains("configuration error: " + PlainPasswordMessage(path)));
        EXPECT_EQ(readFile(path), text);
    }
}

// -config names the file, before CONFIG_FILE.
TEST(Entry, ConfigFlagComesBeforeConfigFile) {
    ScratchDir work;
    std::string chosen = work.path("chosen.conf");
    ProgramRun run = runPalisor({"-config", chosen}, work.dir(), {.configFile = work.path("other.conf")});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(logMessages(run.err), ElementsAre(firstRunNotice(chosen)));
    EXPECT_THAT(filesIn(work.dir()), ElementsAre("chosen.conf"));
}

TEST(Entry, OptionErrorsPrintMessageAndUsage) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"-x"}, "flag provided but not defined: -x"},
        {{"--port=1"}, "flag provided but not defined: -port"},
        {{"-pwhash", "x"},
         "-pwhash takes no password: it reads it from standard input (or asks for it on a "
         "terminal), since every user can read a command line"},
        {{"-version", "-setup"}, "flags -setup and -version cannot be used together"},
        {{"-machine", "m"}, "flag -machine is only used with -setup"},
        {{"serve"}, "unknown command: serve (palisor takes options only)"},
        {{"--", "-x"}, "unknown command: -x (palisor takes options only)"},
        {{"-", "-pwhash"}, "unknown command: - (palisor takes options only)"},
    };
    for (const Case& c : cases) {
        ScratchDir work;
        ProgramRun run = runPalisor(c.args, work.dir());
        ASSERT_TRUE(run.exited);
        EXPECT_EQ(run.status, 2) << c.message;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.message + "\n" + usageText("app_config.conf"));
        EXPECT_TRUE(filesIn(work.dir()).empty()) << c.message;
    }
}

// Without a configuration file every ordinary start writes the default file and stops with status 0.
TEST(Entry, FirstRunInTheWorkingDirectory) {
    const std::vector<std::vector<std::string>> starts = {{}, {"-pwhash=false"}, {"--"}};
    for (const auto& args : starts) {
        for (const std::optional<std::string>& configFile :
             {std::optional<std::string>{}, std::optional<std::string>{""}}) {
            ScratchDir work;
            ProgramRun run = runPalisor(args, work.dir(), {.configFile = configFile});
            ASSERT_TRUE(run.exited);
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.out, "");
            EXPECT_THAT(logMessages(run.err), ElementsAre(firstRunNotice("app_config.conf")));
            EXPECT_THAT(filesIn(work.dir()), ElementsAre("app_config.conf"));
            expectDefaultFile(work.path("app_config.conf"));
        }
    }
}

TEST(Entry, FirstRunThenRequiredFields) {
    ScratchDir work;
    std::string path = work.path("etc/palisor.conf");
    std::filesystem::create_directory(work.path("etc"));
    ProgramRun first = runPalisor({}, work.dir(), {.configFile = path});
    ASSERT_TRUE(first.exited);
    EXPECT_EQ(first.status, 0);
    EXPECT_THAT(logMessages(first.err), ElementsAre(firstRunNotice(path)));
    expectDefaultFile(path);
    std::string written = readFile(path);

    ProgramRun second = runPalisor({}, work.dir(), {.configFile = path});
    ASSERT_TRUE(second.exited);
    EXPECT_EQ(second.status, 1);
    EXPECT_THAT(logMessages(second.err), ElementsAre("configuration error: crowdsec_api_login is required in " + path));
    EXPECT_EQ(readFile(path), written);
}

// Bad files end with the error text and status 1, and the file is left as it was.
TEST(Entry, ConfigurationErrors) {
    struct Case {
        const char* name;
        std::string text;
        std::string message;  // "%s" stands for the path
    };
    const std::string rest =
        "crowdsec_api_password = p\nui_password = x\nui_session_secret = " + std::string(40, 'k') + "\n";
    const Case cases[] = {
        {"NoEquals", "# comment\n\ncrowdsec_api_login\n", "parse %s: line 3: expected key = value"},
        {"EmptyKey", "= oops\n", "parse %s: line 1: empty key"},
        {"LongLine", "crowdsec_api_login = " + std::string(70000, 'm') + "\n" + rest, "parse %s: token too long"},
        {"BinaryGarbage", std::string("\x00\x01\xff\xfe\n", 5), "parse %s: line 1: expected key = value"},
        {"NoLogin", rest, "crowdsec_api_login is required in %s"},
        {"ShortSecret", "crowdsec_api_login = m\n" + rest + "ui_session_secret = short\n",
         "ui_session_secret must be at least 32 characters in %s"},
        {"PasswordTooLong", "crowdsec_api_login = m\n" + rest + "ui_password = " + std::string(100, 'p') + "\n",
         "hash ui_password: bcrypt: password length exceeds 72 bytes"},
    };
    for (const Case& c : cases) {
        ScratchDir work;
        std::string path = work.path("app_config.conf");
        writeFile(path, c.text);
        ProgramRun run = runPalisor({}, work.dir(), {.configFile = path});
        ASSERT_TRUE(run.exited) << c.name;
        EXPECT_EQ(run.status, 1) << c.name;
        EXPECT_EQ(run.out, "") << c.name;
        std::string message = c.message;
        if (size_t at = message.find("%s"); at != std::string::npos) message.replace(at, 2, path);
        EXPECT_THAT(logMessages(run.err), ElementsAre("configuration error: " + message)) << c.name;
        EXPECT_EQ(readFile(path), c.text) << c.name;
        EXPECT_THAT(filesIn(work.dir()), ElementsAre("app_config.conf")) << c.name;
    }
}

TEST(Entry, UnreadableOrUncreatableFile) {
    ScratchDir work;
    std::string directory = work.path("conf.d");
    std::filesystem::create_directory(directory);
    ProgramRun unreadable = runPalisor({}, work.dir(), {.configFile = directory});
    ASSERT_TRUE(unreadable.exited);
    EXPECT_EQ(unreadable.status, 1);
    EXPECT_THAT(logMessages(unreadable.err),
                ElementsAre("configuration error: parse " + directory + ": read " + directory + ": is a directory"));

    std::string nowhere = work.path("missing/app_config.conf");
    ProgramRun uncreatable = runPalisor({}, work.dir(), {.configFile = nowhere});
    ASSERT_TRUE(uncreatable.exited);
    EXPECT_EQ(uncreatable.status, 1);
    EXPECT_THAT(logMessages(uncreatable.err), ElementsAre("configuration error: create " + nowhere + ": open " +
                                                          nowhere + ": no such file or directory"));
    EXPECT_FALSE(exists(work.path("missing")));
}

// A plain ui_password is replaced by its hash, and nothing else in the file changes. What follows a
// successful load (the server start-up) is not looked at here; the Local API URL points at a closed
// loopback port so that it ends promptly.
TEST(Entry, PlainPasswordIsHashedInTheFile) {
    ScratchDir work;
    std::string path = work.path("app_config.conf");
    std::string text = "# operator's notes\n\n" + validConfig("hunter2") + "cscli_path = /nonexistent\n";
    writeFile(path, text);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    ProgramRun run = runPalisor({}, work.dir(), {.configFile = path});
    ASSERT_TRUE(run.exited);
    std::vector<std::string> messages = logMessages(run.err);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0], "ui_password hashed and saved to " + path);

    std::string after = readFile(path);
    std::smatch hash;
    ASSERT_TRUE(std::regex_search(after, hash, std::regex(R"(\nui_password = (\$2a\$10\$[./A-Za-z0-9]{53})\n)")));
    std::string expected = text;
    expected.replace(expected.find("ui_password = hunter2"), 21, "ui_password = " + hash[1].str());
    EXPECT_EQ(after, expected);
    // Readable by others before, it is rewritten for its owner only; so no warning about the mode
    // follows.
    EXPECT_EQ(modeBits(path), 0600u);
    for (const auto& message : messages) EXPECT_EQ(message.find("may be read by other users"), std::string::npos);
    Config check;
    check.UIPassword = hash[1].str();
    EXPECT_TRUE(check.VerifyUIPassword("hunter2"));
}

// The hash cannot be written back (the file-size limit stands in for a read-only file, which root
// could still write): start-up goes on with a warning and the file keeps every byte.
TEST(Entry, UnsavableHashIsAWarning) {
    ScratchDir work;
    std::string path = work.path("app_config.conf");
    std::string text = validConfig("hunter2");
    writeFile(path, text);
    ProgramRun run = runPalisor({}, work.dir(), {.configFile = path, .fileSizeLimit = text.size()});
    ASSERT_TRUE(run.exited);
    // The size limit cuts the captured log as well: the start-up entries after the warning may
    // arrive cut short, so only the first entry is examined.
    std::vector<std::string> messages = logMessages(run.err.substr(0, run.err.find('\n') + 1));
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0],
              "[WARN] could not save hashed ui_password to " + path + ": write " + path + ": file too large");
    EXPECT_EQ(readFile(path), text);
}

TEST(Entry, VersionPrintsVersionAndBuild) {
    ScratchDir work;
    ProgramRun run = runPalisor({"-version"}, work.dir());
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(std::regex_match(run.out, std::regex(R"(palisor \d+\.\d+\.\d+ \(commit [^ ,]+, \w+ build\)\n)")))
        << run.out;
    EXPECT_TRUE(filesIn(work.dir()).empty());
}

TEST(Entry, CheckConfigOutcomes) {
    struct Case {
        const char* name;
        std::optional<std::string> text;  // none: no file
        int status;
        std::vector<std::string> messages;  // "%s" stands for the path
    };
    const Case cases[] = {
        {"Missing",
         std::nullopt,
         1,
         {"configuration error: %s does not exist (palisor -setup writes one; palisor writes a default one when "
          "started without it)"}},
        {"Valid", checkableConfig(), 0, {"configuration %s is valid"}},
        {"PlainPassword",
         checkableConfig("hunter2"),
         0,
         {"[WARN] ui_password in %s is plain text: the next start replaces it by its hash",
          "configuration %s is valid"}},
        {"Invalid", "crowdsec_api_login =\n", 1, {"configuration error: crowdsec_api_login is required in %s"}},
        {"StaleAfterNotMinutes",
         checkableConfig() + "stale_after_minutes = 1h\n",
         1,
         {"configuration error: stale_after_minutes must be a whole number of minutes from 1 to 525600 in %s"}},
    };
    for (const Case& c : cases) {
        ScratchDir work;
        std::string path = work.path("palisor.conf");
        if (c.text) {
            writeFile(path, *c.text);
            ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
        }
        ProgramRun run = runPalisor({"-check-config"}, work.dir(), {.configFile = path});
        ASSERT_TRUE(run.exited) << c.name;
        EXPECT_EQ(run.status, c.status) << c.name;
        EXPECT_EQ(run.out, "") << c.name;
        std::vector<std::string> want;
        for (std::string message : c.messages) {
            message.replace(message.find("%s"), 2, path);
            want.push_back(message);
        }
        EXPECT_EQ(logMessages(run.err), want) << c.name;
        // Nothing written: no first-run file, no hash of the plain password.
        if (c.text) {
            EXPECT_EQ(readFile(path), *c.text) << c.name;
        } else {
            EXPECT_FALSE(exists(path)) << c.name;
        }
    }
}

// Under the journal, which stamps lines itself, entries carry no time but the journal's priority
// (<3> errors, <4> warnings, <6> information); JOURNAL_STREAM naming another file changes
// nothing.
TEST(Entry, JournalStreamDropsTheTimestamp) {
    ScratchDir work;
    std::string path = work.path("palisor.conf");
    writeFile(path, checkableConfig("hunter2"));
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);

    ProgramRun journal = runPalisor({"-check-config"}, work.dir(), {.configFile = path, .journal = Journal::OwnStderr});
    ASSERT_TRUE(journal.exited);
    EXPECT_EQ(journal.status, 0);
    EXPECT_EQ(journal.err, "<4>[WARN] ui_password in " + path +
                               " is plain text: the next start replaces it by its hash\n<6>configuration " + path +
                               " is valid\n");

    // The error that stops the start goes out at the error priority, on each of its lines.
    std::string broken = work.path("broken.conf");
    writeFile(broken, "crowdsec_api_login =\n");
    ProgramRun fatal = runPalisor({}, work.dir(), {.configFile = broken, .journal = Journal::OwnStderr});
    ASSERT_TRUE(fatal.exited);
    EXPECT_EQ(fatal.status, 1);
    EXPECT_EQ(fatal.err, "<3>configuration error: crowdsec_api_login is required in " + broken + "\n");

    ProgramRun other = runPalisor({"-check-config"}, work.dir(), {.configFile = path, .journal = Journal::OtherFile});
    ASSERT_TRUE(other.exited);
    EXPECT_EQ(other.status, 0);
    EXPECT_THAT(logMessages(other.err),
                ElementsAre("[WARN] ui_password in " + path + " is plain text: the next start replaces it by its hash",
                            "configuration " + path + " is valid"));
}

// -setup prints the sign-in password once, on standard output, and a second run refuses the file.
TEST(Entry, SetupPrintsThePasswordOnce) {
    fakes::FakeCscli cscli;
    cscli.answer({"config", "show", "-o", "json"},
                 {.Stdout = readFile(PALISOR_FIXTURES_DIR "/crowdsec/config-show.json")});
    cscli.answer({"machines", "add", "dashboard", "--auto", "-f", "-"},
                 {.Stdout = readFile(PALISOR_FIXTURES_DIR "/crowdsec/machines-add-stdout.txt")});
    ScratchDir work;
    std::string path = work.path("palisor.conf");
    std::vector<std::string> args = {"-setup", "-cscli", fakes::FakeCscli::path(), "-machine", "dashboard"};

    ProgramRun first = runPalisor(args, work.dir(), {.configFile = path});
    ASSERT_TRUE(first.exited);
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "");
    std::smatch password;
    ASSERT_TRUE(std::regex_search(first.out, password, std::regex("\n  Password +([0-9a-f]{32})\n"))) << first.out;
    EXPECT_THAT(first.out, HasSubstr("Palisor is configured in " + path + "\n"));
    EXPECT_THAT(first.out, HasSubstr("http://127.0.0.1:8080, as machine dashboard"));
    std::string written = readFile(path);
    EXPECT_THAT(written, ::testing::Not(HasSubstr(password[1].str()))) << "only the hash is stored";
    auto loaded = Read(path);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_TRUE(loaded->VerifyUIPassword(password[1].str()));

    ProgramRun second = runPalisor(args, work.dir(), {.configFile = path});
    ASSERT_TRUE(second.exited);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_THAT(logMessages(second.err),
                ElementsAre("setup: " + path +
                            " is configured already (crowdsec_api_login is set): the setup never writes over a "
                            "configuration; move it away to start again"));
    EXPECT_EQ(readFile(path), written);
}

}  // namespace
}  // namespace palisor::config
