// Fuzz entry of the configuration file: the input is the file's text, held in an anonymous
// in-memory file so that the parser reads it through its ordinary open/read path.
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "config/detail.h"
#include "entries/check.h"
#include "entries/entries.h"

namespace palisor::fuzz {

namespace {

class MemoryFile {
public:
    explicit MemoryFile(std::string_view text) : fd(::memfd_create("palisor-fuzz-config", MFD_CLOEXEC)) {
        PALISOR_FUZZ_CHECK(fd >= 0);
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            PALISOR_FUZZ_CHECK(n > 0);
            done += static_cast<size_t>(n);
        }
        path = fmt::format("/proc/self/fd/{}", fd);
    }
    ~MemoryFile() { ::close(fd); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    int fd;
    std::string path;
};

}  // namespace

int fuzzConfig(const uint8_t* data, size_t size) {
    using config::detail::Values;
    static constexpr std::string_view Key = "ui_password";
    static constexpr std::string_view Hash = "$2a$10$abcdefghijklmnopqrstuuvwxyzabcdefghijklmnopqrstuvwxyz12";

    MemoryFile file({reinterpret_cast<const char*>(data), size});
    auto first = config::detail::parseFile(file.path);
    if (!first) return 0;
    (void)config::detail::intVal(*first, "poll_interval_sec", 15);
    (void)config::detail::isBcryptHash(config::detail::strVal(*first, Key, ""));

    // Writing the hash back changes one line only: every other key keeps its value.
    if (!config::detail::updateConfigValue(file.path, Key, Hash)) return 0;
    auto second = config::detail::parseFile(file.path);
    PALISOR_FUZZ_CHECK(second);
    PALISOR_FUZZ_CHECK(second->contains(Key));
    Values before = *first;
    Values after = *second;
    before.erase(std::string(Key));
    after.erase(std::string(Key));
    PALISOR_FUZZ_CHECK(before == after);
    return 0;
}

}  // namespace palisor::fuzz
