// Page data, flash messages, CSRF check and the form-post preamble.
#include "handlers/helpers.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <limits>

#include "base/text.h"

#include "handlers/format.h"
#include "middleware/session.h"

namespace palisor::handlers {

PageData NewPageData(const http::Request& r, std::string title, bool cliAvailable, int64_t pollInterval) {
    PageData data;
    data.CurrentPath = r.path();
    data.Title = std::move(title);
    data.Nav = SidebarNav();
    data.CLIAvailable = cliAvailable;
    data.PollInterval = pollInterval;
    data.CSRFToken = middleware::CSRFFromContext(r);
    return data;
}

void flashRedirect(http::ResponseWriter& w, http::Request& r, std::string_view to, std::string_view flashType,
                   std::string_view message) {
    http::Redirect(w, r, flashLocation(to, flashType, message), 303);
}

FlashMessage readFlash(const http::Request& r) {
    FormValues query = r.query();
    std::string type = query.get("flash");
    std::string message = query.get("msg");
    if (type.empty() || message.empty()) return {};
    if (type != "info" && type != "error" && type != "success" && type != "warning") return {};
    return {std::move(type), std::move(message)};
}

bool checkCSRF(const http::Request& r) {
    std::string expected = middleware::CSRFFromContext(r);
    if (expected.empty()) return false;
    std::string got = r.form().get("_csrf");
    if (got.size() != expected.size()) return false;
    // Constant time: how long the comparison takes does not tell where the texts differ.
    return CRYPTO_memcmp(got.data(), expected.data(), got.size()) == 0;
}

bool formPostPreamble(http::ResponseWriter& w, http::Request& r, size_t limit, std::string_view pagePath) {
    if (!r.parseForm(limit)) {
        flashRedirect(w, r, pagePath, "error", "invalid form data");
        return false;
    }
    if (!checkCSRF(r)) {
        http::Error(w, "forbidden", 403);
        return false;
    }
    return true;
}

int64_t pageNumber(std::string_view pageText) {
    // The offset of the last page plus the rows asked for must stay within 64 bits.
    constexpr int64_t MaxPage = (std::numeric_limits<int64_t>::max() - PageFetch) / PageSize;
    auto page = parseInt64(pageText);
    if (!page || *page < 1) return 1;
    return std::min(*page, MaxPage);
}

DeleteOutcome deleteEach(const std::vector<std::string>& ids, const std::function<Status(int64_t)>& remove) {
    DeleteOutcome outcome;
    for (const std::string& text : ids) {
        auto id = parseInt64(text);
        if (!id || *id <= 0) {
            outcome.errors.push_back(fmt::format("invalid id: {}", quote(text)));
            continue;
        }
        if (Status s = remove(*id); !s) {
            outcome.errors.push_back(fmt::format("id {}: {}", *id, s.error().text()));
            continue;
        }
        ++outcome.deleted;
    }
    return outcome;
}

}  // namespace palisor::handlers
