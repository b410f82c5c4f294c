// One fuzz input through parse, escape and execute: the input holds up to two files separated by
// a NUL byte (a layout, then the page), run against fixed hostile data. Shared by the libFuzzer
// target and the unit test that replays the seed corpus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tmpl/template.h"

namespace palisor::tmpl::fuzz {

// Output allowed per execution; keeps exponential templates from running for minutes.
constexpr size_t OutputLimit = 1 << 20;

inline Value hostileData() {
    static const Value data = Value::record(
        {
            {"Name", Value("<script>alert(1)</script>")},
            {"URL", Value("javascript:alert(1)")},
            {"Quote", Value("' onmouseover='x")},
            {"Sep", Value("\xE2\x80\xA8")},
            {"Count", Value(3)},
            {"Ratio", Value(0.25)},
            {"On", Value(true)},
            {"Icon", Value::html("<svg></svg>")},
            {"Items", Value::list({Value("a"), Value(1), Value(), Value::list({Value("x")})})},
            {"Map", Value::map({{"k", Value("\"><img>")}, {"n", Value(-1)}})},
            {"Nil", Value()},
        },
        {Value::record({{"Title", Value("</title><b>")}, {"CSRFToken", Value("tok&")}})});
    return data;
}

inline FuncMap fuzzFuncs() {
    FuncMap funcs;
    funcs["inc"] = [](std::span<const Value> args) -> Result<Value> {
        if (args.size() != 1 || !args[0].isInt()) return Error("inc: bad argument");
        return Value(args[0].asInt() + 1);
    };
    funcs["safeHTML"] = [](std::span<const Value> args) -> Result<Value> {
        if (args.size() != 1) return Error("safeHTML: bad argument");
        return Value::html(args[0].asString());
    };
    funcs["fail"] = [](std::span<const Value>) -> Result<Value> { return Error("fail"); };
    return funcs;
}

inline void runOne(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view layout;
    std::string_view page = input;
    if (size_t nul = input.find('\0'); nul != std::string_view::npos) {
        layout = input.substr(0, nul);
        page = input.substr(nul + 1);
    }
    Set set("page.html");
    if (!set.setFuncs(fuzzFuncs()).ok()) __builtin_trap();  // nothing parsed yet: always accepted
    set.setOutputLimit(OutputLimit);
    if (!layout.empty() && !set.parse("templates/layouts/base.html", layout).ok()) return;
    if (!set.parse("templates/pages/page.html", page).ok()) return;
    // Its failure is the page's own escaping error, which execute() reports again below.
    (void)set.finalize();
    std::string out = "prefix";
    Status s = set.execute(out, hostileData());
    if (!s.ok() && out != "prefix") __builtin_trap();  // a failed run must leave the output alone
    // Named templates run as whole pages too.
    std::string other;
    (void)set.executeTemplate(other, "content", hostileData());
}

}  // namespace palisor::tmpl::fuzz
