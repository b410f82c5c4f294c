// ResponseRecorder: a ResponseWriter that keeps the whole answer in memory, for calling handlers
// directly (tests, benchmarks, fuzzing).
#pragma once

#include <string>
#include <string_view>

#include "http/response.h"

namespace palisor::http {

class ResponseRecorder final : public ResponseWriter {
public:
    Headers& header() override { return liveHeaders; }
    void writeHeader(StatusCode status) override;
    bool write(std::string_view bytes) override;
    bool writeOwned(std::string&& bytes) override;

    // 200 when nothing set a status.
    StatusCode status() const { return wroteHeader ? sentStatus : StatusCode::Ok; }
    bool written() const { return wroteHeader; }
    // The headers as they were when the status went out (the live ones if it has not yet).
    const Headers& headers() const { return wroteHeader ? sentHeaders : liveHeaders; }
    const std::string& body() const { return bodyBytes; }
    std::string& mutableBody() { return bodyBytes; }

private:
    Headers liveHeaders;
    Headers sentHeaders;
    StatusCode sentStatus = StatusCode::Ok;
    bool wroteHeader = false;
    std::string bodyBytes;
};

}  // namespace palisor::http
