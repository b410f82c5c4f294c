// The executor: walks an escaped template with the data, evaluating pipelines, running the
// built-in and host functions and writing each action's value through its escapers. Errors read
// like Go's: `template: page.html:3:5: executing "content" at <.Foo>: ...`.
#include <array>

#include <fmt/format.h>

#include "base/form.h"
#include "base/text.h"
#include "tmpl/tree.h"

namespace palisor::tmpl::detail {
namespace {

// Nested {{template}} calls allowed in one execution; keeps recursion from exhausting the stack.
constexpr int MaxCallDepth = 1000;
// Arguments held on the stack for a function call before the executor falls back to the heap.
constexpr size_t InlineArgs = 8;

// Supplies the type names used in error messages and in bad-verb output. The switch has no
// default, so a compiler can warn when a new kind is left out. The final return covers a value
// outside the enumerators.
const char* kindName(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null:
            return "nil";
        case Value::Kind::Bool:
            return "bool";
        case Value::Kind::Int:
            return "int";
        case Value::Kind::Double:
            return "float64";
        case Value::Kind::String:
            return "string";
        case Value::Kind::Html:
            return "template.HTML";
        case Value::Kind::List:
            return "list";
        case Value::Kind::Map:
            return "map";
        case Value::Kind::Record:
            return "record";
    }
    return "value";
}

// ---- Built-in functions ----

std::string printArgs(std::span<const Value> args) {
    // Go's Sprint: a space between operands when neither is a string.
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
        // The space depends on both neighbours. Printing 1, 2, "a", 3 gives `1 2a3`: only the pair
        // 1 and 2 has no string in it.
        if (i > 0 && !args[i].isText() && !args[i - 1].isText()) out.push_back(' ');
        args[i].appendPrint(out);
    }
    return out;
}

// The text the explicit escapers work on: a lone string as it is, else the printed arguments.
std::string escaperInput(std::span<const Value> args) {
    if (args.size() == 1 && args[0].isText()) return args[0].asString();
    return printArgs(args);
}

// Puts a mismatch into the output rather than raising an error, so formatting carries on. The verb
// d given the string hi yields `%!d(string=hi)`.
void appendBadVerb(std::string& out, char verb, const Value& v) {
    out += "%!";
    out.push_back(verb);
    out.push_back('(');
    out += kindName(v);
    out.push_back('=');
    v.appendPrint(out);
    out.push_back(')');
}

// Formats in one pass over the bytes of the format, with `next` pointing at the first unused
// argument. There is no failure return: a wrong type, a missing argument, a surplus argument and
// an unfinished verb each leave a `%!` marker in the result.
std::string printf(std::string_view format, std::span<const Value> args) {
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c != '%') {
            out.push_back(c);
            continue;
        }
        ++i;
        bool left = false, zero = false;
        // Flags may come in any order and may repeat. A leading 0 is consumed here, so it is a
        // flag and not the first digit of the width: `%05d` sets `zero` and then reads a width of
        // 5.
        while (i < format.size() && (format[i] == '-' || format[i] == '0' || format[i] == '+' || format[i] == ' ')) {
            if (format[i] == '-') left = true;
            if (format[i] == '0') zero = true;
            ++i;
        }
        size_t width = 0;
        // Testing `width` before each digit keeps it at 9999 or below (999 * 10 + 9), which bounds
        // the padding one verb can add.
        while (i < format.size() && format[i] >= '0' && format[i] <= '9' && width < 1000) {
            width = width * 10 + static_cast<size_t>(format[i] - '0');
            ++i;
        }
        // The format ended inside a verb, so `100%` comes out as `100%!(NOVERB)`. Leaving the loop
        // with `break` still reaches the check for surplus arguments below.
        if (i >= format.size()) {
            out += "%!(NOVERB)";
            break;
        }
        char verb = format[i];
        // This must come before an argument is taken, because `%%` uses none. A width given with
        // it has no effect, since the padding step is skipped.
        if (verb == '%') {
            out.push_back('%');
            continue;
        }
        // The loop goes on after a missing argument, so the literal text that follows is still
        // written. With no arguments, `%d items` gives `%!d(MISSING) items`.
        if (next >= args.size()) {
            out += "%!";
            out.push_back(verb);
            out += "(MISSING)";
            continue;
        }
        const Value& v = args[next++];
        std::string piece;
        switch (verb) {
            case 'v':
                v.appendPrint(piece);
                break;
            case 's':
                // Scalars that are not text count as a mismatch for `%s`, while lists, maps and
                // records are printed as `%v` would print them.
                if (v.isInt() || v.isBool() || v.isDouble() || v.isNull()) {
                    appendBadVerb(piece, verb, v);
                } else {
                    v.appendPrint(piece);
                }
                break;
            case 'd':
                if (v.isInt()) {
                    appendInt(piece, v.asInt());
                } else {
                    appendBadVerb(piece, verb, v);
                }
                break;
            case 't':
                if (v.isBool()) {
                    piece = v.asBool() ? "true" : "false";
                } else {
                    appendBadVerb(piece, verb, v);
                }
                break;
            case 'q':
                if (v.isText()) {
                    // Text is quoted as a string, and an integer is treated as a character code:
                    // 65 gives `'A'`. The upper bound is the last Unicode code point. Integers
                    // outside the range fall through to the bad-verb form.
                    piece = quote(v.asString());
                } else if (v.isInt() && v.asInt() >= 0 && v.asInt() <= 0x10FFFF) {
                    std::string ch;
                    appendUtf8(ch, static_cast<char32_t>(v.asInt()));
                    piece = "'" + ch + "'";
                } else {
                    appendBadVerb(piece, verb, v);
                }
                break;
            case 'x':
                if (v.isInt()) {
                    piece = fmt::format("{:x}", v.asInt());
                } else if (v.isText()) {
                    // Text is dumped byte by byte with two digits each, so `Az` becomes `417a`.
                    // Iterating as `unsigned char` keeps bytes from 0x80 up from being formatted
                    // as negative numbers.
                    for (unsigned char b : v.asString()) piece += fmt::format("{:02x}", b);
                } else {
                    appendBadVerb(piece, verb, v);
                }
                break;
            default:
                appendBadVerb(piece, verb, v);
                break;
        }
        // The width is a minimum and nothing is cut off. For `%05d` with 42 the piece is 2 bytes,
        // `pad` is 3 and the result is `00042`. Left alignment wins over the zero flag, and values
        // other than numbers are padded with spaces even when the flag is set.
        if (piece.size() < width) {
            size_t pad = width - piece.size();
            if (left) {
                piece.append(pad, ' ');
            } else {
                piece.insert(0, pad, zero && (v.isInt() || v.isDouble()) ? '0' : ' ');
            }
        }
        out += piece;
    }
    // Arguments no verb consumed are listed with their types: the format `%d` with 1 and "a" gives
    // `1%!(EXTRA string=a)`.
    if (next < args.size()) {
        out += "%!(EXTRA ";
        for (size_t k = next; k < args.size(); ++k) {
            if (k > next) out += ", ";
            out += kindName(args[k]);
            out.push_back('=');
            args[k].appendPrint(out);
        }
        out.push_back(')');
    }
    return out;
}

// The classes of values that comparisons accept. `Invalid` stands for null, and `Other` for kinds
// that cannot be compared, such as lists, maps and records.
enum class BasicKind { Invalid, Bool, Int, Float, String, Other };

BasicKind basicKind(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null:
            return BasicKind::Invalid;
        case Value::Kind::Bool:
            return BasicKind::Bool;
        case Value::Kind::Int:
            return BasicKind::Int;
        case Value::Kind::Double:
            return BasicKind::Float;
        // Both text kinds share one class, so marked-up text and a plain string compare by their
        // contents.
        case Value::Kind::String:
        case Value::Kind::Html:
            return BasicKind::String;
        default:
            return BasicKind::Other;
    }
}

// The order of the checks sets the outcome. An uncomparable kind is an error even against null,
// null then equals only null, and after that the classes must match. So null against 1 is false,
// while 1 against 1.0 is an error because nothing converts an integer to a float.
Result<bool> equal(const Value& a, const Value& b) {
    BasicKind ka = basicKind(a), kb = basicKind(b);
    if (ka == BasicKind::Other || kb == BasicKind::Other) return Error("invalid type for comparison");
    if (ka == BasicKind::Invalid || kb == BasicKind::Invalid) return ka == kb;
    if (ka != kb) return Error("incompatible types for comparison");
    switch (ka) {
        case BasicKind::Bool:
            return a.asBool() == b.asBool();
        case BasicKind::Int:
            return a.asInt() == b.asInt();
        case BasicKind::Float:
            return a.asDouble() == b.asDouble();
        default:
            return a.asString() == b.asString();
    }
}

// Stricter than `equal`: null and booleans have no order, so they are refused together with lists,
// maps and records. The final case is text, as the other classes have been ruled out by then.
Result<bool> less(const Value& a, const Value& b) {
    BasicKind ka = basicKind(a), kb = basicKind(b);
    if (ka == BasicKind::Other || ka == BasicKind::Invalid || ka == BasicKind::Bool || kb == BasicKind::Other ||
        kb == BasicKind::Invalid || kb == BasicKind::Bool) {
        return Error("invalid type for comparison");
    }
    if (ka != kb) return Error("incompatible types for comparison");
    switch (ka) {
        case BasicKind::Int:
            return a.asInt() < b.asInt();
        case BasicKind::Float:
            return a.asDouble() < b.asDouble();
        default:
            return a.asString() < b.asString();
    }
}

Error wrongArgs(std::string_view name, std::string_view want, size_t got) {
    return Error(fmt::format("wrong number of args for {}: want {} got {}", name, want, got));
}

// Runs a built-in on arguments that are already evaluated. Its errors carry no position;
// `evalFunction` adds the template, line and source. `And` and `Or` have no case here because
// `evalFunction` handles them itself, where it can leave later operands unevaluated.
Result<Value> callBuiltin(Builtin b, std::string_view name, std::span<const Value> args) {
    switch (b) {
        case Builtin::Not:
            if (args.size() != 1) return wrongArgs(name, "1", args.size());
            return Value(!args[0].truthy());
        case Builtin::Len:
            if (args.size() != 1) return wrongArgs(name, "1", args.size());
            if (args[0].isText() || args[0].isList() || args[0].isMap()) {
                return Value(static_cast<int64_t>(args[0].size()));
            }
            if (args[0].isNull()) return Error("len of nil pointer");
            return Error(fmt::format("len of type {}", kindName(args[0])));
        case Builtin::Index: {
            if (args.empty()) return wrongArgs(name, "at least 1", 0);
            Value item = args[0];
            // Each further argument indexes into the result of the one before, so `index m "k" 0`
            // looks up `k` in the map and then takes element 0 of what it found. With no keys the
            // first argument itself is returned.
            for (size_t i = 1; i < args.size(); ++i) {
                const Value& key = args[i];
                if (item.isList() || item.isText()) {
                    if (!key.isInt()) return Error(fmt::format("cannot index slice/array with type {}", kindName(key)));
                    int64_t k = key.asInt();
                    // The negative test must come first, since the cast would turn -1 into a huge
                    // unsigned number. Valid positions run from 0 to size - 1.
                    if (k < 0 || static_cast<uint64_t>(k) >= item.size()) {
                        return Error(fmt::format("index out of range: {}", k));
                    }
                    if (item.isList()) {
                        item = item.items()[static_cast<size_t>(k)];
                    } else {
                        // Indexing text gives the byte as an integer: position 1 of `abc` is 98.
                        // The cast through `unsigned char` keeps bytes from 0x80 up from becoming
                        // negative.
                        item = Value(
                            static_cast<int64_t>(static_cast<unsigned char>(item.asString()[static_cast<size_t>(k)])));
                    }
                } else if (item.isMap()) {
                    if (!key.isText()) return Error(fmt::format("value has type {}; should be string", kindName(key)));
                    const Value* found = item.find(key.asString());
                    // A missing key gives null instead of an error. If another key follows, the
                    // next round then fails with the untyped nil message.
                    item = found != nullptr ? *found : Value();
                } else if (item.isNull()) {
                    return Error("index of untyped nil");
                } else {
                    return Error(fmt::format("can't index item of type {}", kindName(item)));
                }
            }
            return item;
        }
        case Builtin::Print:
            return Value(printArgs(args));
        case Builtin::Println: {
            std::string out;
            // Unlike `printArgs`, this puts a space between operands whatever their types:
            // `println "a" "b"` gives `a b` and a newline, where `print` gives `ab`.
            for (size_t i = 0; i < args.size(); ++i) {
                if (i > 0) out.push_back(' ');
                args[i].appendPrint(out);
            }
            out.push_back('\n');
            return Value(std::move(out));
        }
        case Builtin::Printf:
            if (args.empty() || !args[0].isText()) return Error("printf: the format must be a string");
            return Value(printf(args[0].asString(), args.subspan(1)));
        case Builtin::Html: {
            std::string out;
            appendHtmlEscaped(out, escaperInput(args));
            return Value(std::move(out));
        }
        case Builtin::Js: {
            std::string out;
            appendJsEscaped(out, escaperInput(args));
            return Value(std::move(out));
        }
        case Builtin::UrlQuery:
            return Value(queryEscape(escaperInput(args)));
        case Builtin::Eq: {
            if (args.size() < 2) return Error("missing argument for comparison");
            // Compares the first argument with each of the others and stops at the first match, so
            // `eq 2 1 2` is true. Stopping early also decides which errors show: `eq 1 1 "a"` is
            // true, but `eq 1 "a" 1` fails on the mismatched type.
            for (size_t i = 1; i < args.size(); ++i) {
                auto same = equal(args[0], args[i]);
                if (!same) return same.error();
                if (*same) return Value(true);
            }
            return Value(false);
        }
        case Builtin::Ne: {
            if (args.size() != 2) return wrongArgs(name, "2", args.size());
            auto same = equal(args[0], args[1]);
            if (!same) return same.error();
            return Value(!*same);
        }
        case Builtin::Lt:
        case Builtin::Le:
        case Builtin::Gt:
        case Builtin::Ge: {
            if (args.size() != 2) return wrongArgs(name, "2", args.size());
            // The four orderings are derived from `less`, with `equal` added only for `Le` and
            // `Gt`. For 2 and 2, `lt` is false and `eq` is true, so le and ge hold while lt and gt
            // do not.
            auto lessThan = less(args[0], args[1]);
            if (!lessThan) return lessThan.error();
            bool lt = *lessThan;
            bool eq = false;
            if (b == Builtin::Le || b == Builtin::Gt) {
                auto same = equal(args[0], args[1]);
                if (!same) return same.error();
                eq = *same;
            }
            if (b == Builtin::Lt) return Value(lt);
            if (b == Builtin::Le) return Value(lt || eq);
            if (b == Builtin::Gt) return Value(!(lt || eq));
            return Value(!lt);
        }
        default:
            return Error("not a built-in function");
    }
}

// ---- The executor ----

class Executor {
public:
    // The length of the output at this moment becomes `start`, so text already in the buffer does
    // not count toward the output limit.
    Executor(const SetState& s, std::string& output) : set(s), out(output), start(output.size()) {}

    // Runs one template with `data` as both dot and `$`. The entry template and nested calls alike
    // come through here, so the entry counts as depth 1 and the call that would make it 1001 is
    // refused.
    Status runTemplate(const Compiled& entry, const Value& data) {
        if (++depth > MaxCallDepth) {
            --depth;
            return Error(fmt::format("template: {}: exceeded maximum template depth ({})", entry.name, MaxCallDepth));
        }
        const Compiled* savedTemplate = current;
        // Setting the caller's variables aside keeps them out of reach of the called template,
        // which starts with only `$`. They are put back after a failed walk too, because the
        // status is kept until the restoring is done.
        auto savedVars = std::move(vars);
        current = &entry;
        vars.clear();
        vars.emplace_back("$", data);
        Status s = walkList(data, entry.root);
        vars = std::move(savedVars);
        current = savedTemplate;
        --depth;
        return s;
    }

private:
    const SetState& set;
    std::string& out;
    size_t start;
    // Null until `runTemplate` sets it. `fail` and `checkLimit` dereference it, so they may only
    // be called while a template is running.
    const Compiled* current = nullptr;
    // The scope stack. Lookups search from the back, so an inner declaration hides an outer one of
    // the same name, and blocks drop their own variables by shrinking it to the size noted at
    // entry. The names are views of strings in the template tree, which must stay alive and
    // unchanged during the execution.
    std::vector<std::pair<std::string_view, Value>> vars;
    // Working buffers handed to `applyEscapers` for each action. As members they can keep their
    // storage from one action to the next.
    std::string scratchA, scratchB;
    int depth = 0;

    // `source` is passed apart from `cmd` so that a failure in one operand can quote just that
    // operand, while the line and column are still those of the command.
    Error fail(const Command& cmd, std::string_view source, std::string_view message) const {
        return Error(fmt::format("template: {}:{}:{}: executing {} at <{}>: {}", current->file, cmd.line, cmd.column,
                                 quote(current->name), source, message));
    }

    Status checkLimit(const Node& n) {
        // Zero means no limit. The test runs after the text has been appended, so the buffer can
        // exceed the limit by one piece before the walk stops; `run` then removes the partial
        // output. With `start` at 100 and a limit of 50, a size of 150 passes and 151 fails.
        if (set.outputLimit != 0 && out.size() - start > set.outputLimit) {
            return Error(fmt::format("template: {}:{}: executing {}: output limit exceeded", current->file, n.line,
                                     quote(current->name)));
        }
        return Ok();
    }

    Status walkList(const Value& dot, const std::vector<Node>& list) {
        for (const auto& n : list) PALISOR_TRY(walk(dot, n));
        return Ok();
    }

    Status walk(const Value& dot, const Node& n) {
        switch (n.kind) {
            case Node::Kind::Text:
                out.append(n.text);
                return checkLimit(n);
            case Node::Kind::Action: {
                // `commandCount` may be lower than the number of commands, in which case the
                // trailing ones are not run here. With `escaperArgsOnly` only the arguments of the
                // first command are evaluated, and the function it names is not called.
                auto value = n.escaperArgsOnly ? evalEscaperArgs(dot, n.pipe->commands[0])
                                               : evalPipeline(dot, *n.pipe, n.commandCount);
                if (!value) return value.error();
                // An action that declares or assigns a variable produces no output. The variable
                // stays on the stack until the enclosing block or template drops it.
                if (!n.pipe->decl.empty()) return Ok();
                applyEscapers(n.escapers, *value, out, scratchA, scratchB);
                return checkLimit(n);
            }
            case Node::Kind::If:
            case Node::Kind::With: {
                // The mark is taken before the pipeline runs, so a variable declared in the
                // condition is visible in both branches and gone after the block.
                size_t mark = vars.size();
                auto value = evalPipeline(dot, *n.pipe, n.pipe->commands.size());
                if (!value) return value.error();
                Status s;
                if (value->truthy()) {
                    // Only the main branch of `with` moves dot to the value; its else branch keeps
                    // the outer dot.
                    s = walkList(n.kind == Node::Kind::With ? *value : dot, n.list);
                } else {
                    s = walkList(dot, n.elseList);
                }
                vars.resize(mark);
                return s;
            }
            case Node::Kind::Range:
                return walkRange(dot, n);
            case Node::Kind::Template: {
                // A call without a pipeline passes null as the data, not the caller's dot.
                Value next;
                if (n.pipe) {
                    auto value = evalPipeline(dot, *n.pipe, n.pipe->commands.size());
                    if (!value) return value.error();
                    next = std::move(*value);
                }
                if (n.target == nullptr) return Error("template: internal error: unescaped template call");
                return runTemplate(*n.target, next);
            }
        }
        return Ok();
    }

    // Evaluates the pipeline once, then walks the body for each element with dot set to that
    // element. Null, an empty list and an empty map take the else branch with the outer dot, and a
    // value of another kind is an error.
    Status walkRange(const Value& dot, const Node& n) {
        size_t mark = vars.size();
        const Pipeline& pipe = *n.pipe;
        // The declared variables receive the elements, not the ranged value.
        auto value = evalCommands(dot, pipe, pipe.commands.size());
        if (!value) return value.error();
        const Value& v = *value;
        auto iteration = [&](const Value& key, const Value& element) -> Status {
            // Drops what the previous round declared, including variables from the body, so that
            // the stack does not grow with the number of elements.
            vars.resize(mark);
            // A single variable receives the element, not the key. With two, the key or index
            // comes first: over a list of a and b, the first round sets them to 0 and a.
            if (pipe.decl.size() == 1) {
                assignOrDeclare(pipe, 0, element);
            } else if (pipe.decl.size() == 2) {
                assignOrDeclare(pipe, 0, key);
                assignOrDeclare(pipe, 1, element);
            }
            return walkList(element, n.list);
        };
        Status s;
        if (v.isList() && v.size() > 0) {
            int64_t i = 0;
            for (const auto& element : v.items()) {
                // The key is built only when two variables will receive it; otherwise `iteration`
                // ignores this parameter.
                s = iteration(pipe.decl.size() == 2 ? Value(i) : Value(), element);
                ++i;
                if (!s) break;
            }
        } else if (v.isMap() && v.size() > 0) {
            for (const auto& [key, element] : v.entries()) {
                s = iteration(pipe.decl.size() == 2 ? Value(key) : Value(), element);
                if (!s) break;
            }
        } else if (v.isNull() || v.isList() || v.isMap()) {
            vars.resize(mark);
            s = walkList(dot, n.elseList);
        } else {
            const Command& cmd = pipe.commands.front();
            s = fail(cmd, pipe.source, fmt::format("range can't iterate over {}", v.print()));
        }
        // Also reached after a failed round or the else branch, so variables added since the mark
        // do not leak into the nodes that follow.
        vars.resize(mark);
        return s;
    }

    // Assignment overwrites the innermost variable of that name in place, so the change outlives
    // the current block. If an `if` starts with two entries, `$x = 5` written to entry 1 survives
    // the later resize to 2. A declaration, or an assignment that finds no such name, pushes a new
    // entry that the block will drop.
    void assignOrDeclare(const Pipeline& pipe, size_t index, const Value& value) {
        const std::string& name = pipe.decl[index];
        if (pipe.isAssign) {
            for (auto it = vars.rbegin(); it != vars.rend(); ++it) {
                if (it->first == name) {
                    it->second = value;
                    return;
                }
            }
        }
        vars.emplace_back(name, value);
    }

    // The arguments of {{html x y}} as that escaper would read them, for the contextual escaper
    // that stands in for it.
    Result<Value> evalEscaperArgs(const Value& dot, const Command& cmd) {
        std::vector<Value> args;
        // Argument 0 is the function's own name, so `cmd.args` must not be empty: the subtraction
        // would wrap around.
        args.reserve(cmd.args.size() - 1);
        for (size_t i = 1; i < cmd.args.size(); ++i) {
            auto arg = evalOperand(dot, cmd, cmd.args[i]);
            if (!arg) return arg;
            args.push_back(std::move(*arg));
        }
        // Joining goes through `escaperInput`, the helper the explicit escapers use, so both see
        // the same text: `html "a<" 1` gives `a<1` here.
        return Value(escaperInput(args));
    }

    // Every declared variable receives the same final value. `walkRange` calls `evalCommands`
    // directly to avoid this step.
    Result<Value> evalPipeline(const Value& dot, const Pipeline& pipe, size_t commandCount) {
        auto value = evalCommands(dot, pipe, commandCount);
        if (!value) return value;
        for (size_t i = 0; i < pipe.decl.size(); ++i) assignOrDeclare(pipe, i, *value);
        return value;
    }

    Result<Value> evalCommands(const Value& dot, const Pipeline& pipe, size_t commandCount) {
        Value value;
        for (size_t i = 0; i < commandCount; ++i) {
            // The value of each command becomes the last argument of the next, and the first
            // command gets a null pointer because nothing was piped in. A count of zero gives a
            // null value.
            auto result = evalCommand(dot, pipe.commands[i], i == 0 ? nullptr : &value);
            if (!result) return result;
            value = std::move(*result);
        }
        return value;
    }

    Result<Value> evalCommand(const Value& dot, const Command& cmd, const Value* final) {
        const Operand& first = cmd.args[0];
        if (first.kind == Operand::Kind::Function) return evalFunction(dot, cmd, final);
        if (first.kind == Operand::Kind::Nil) return fail(cmd, cmd.source, "nil is not a command");
        // Only functions accept arguments or a piped value, so `"x" 1` and `1 | .Foo` are both
        // errors.
        if (cmd.args.size() > 1 || final != nullptr) {
            return fail(cmd, cmd.source, fmt::format("can't give argument to non-function {}", first.source));
        }
        return evalOperand(dot, cmd, first);
    }

    Result<Value> evalFunction(const Value& dot, const Command& cmd, const Value* final) {
        const Operand& fn = cmd.args[0];
        // Operand 0 names the function and is not counted, while a piped value adds one: `x | f a
        // b` has three operands, so the count is 2 + 1 = 3.
        size_t count = cmd.args.size() - 1 + (final != nullptr ? 1 : 0);
        if (fn.builtin == Builtin::And || fn.builtin == Builtin::Or) {
            if (count == 0) {
                return fail(cmd, cmd.source,
                            fmt::format("wrong number of args for {}: want at least 1 got 0", fn.name));
            }
            // Evaluated lazily: the first false (and) or true (or) argument is the result.
            Value v;
            for (size_t i = 1; i <= count; ++i) {
                // The index past the last written operand stands for the piped value. It was
                // computed before this call, so stopping early does not save its evaluation. If
                // nothing stops the loop, the last value is the result, as it is and not turned
                // into a boolean.
                if (i < cmd.args.size()) {
                    auto arg = evalOperand(dot, cmd, cmd.args[i]);
                    if (!arg) return arg;
                    v = std::move(*arg);
                } else {
                    v = *final;
                }
                bool t = v.truthy();
                if (fn.builtin == Builtin::And ? !t : t) break;
            }
            return applyFields(cmd, fn, std::move(v));
        }
        std::array<Value, InlineArgs> inlineArgs;
        // Declared outside the branch because `args` refers to its storage until the call is over.
        // Eight arguments still fit in the array; nine go to this vector.
        std::vector<Value> heapArgs;
        std::span<Value> args;
        if (count <= InlineArgs) {
            args = std::span<Value>(inlineArgs.data(), count);
        } else {
            heapArgs.resize(count);
            args = heapArgs;
        }
        for (size_t i = 1; i < cmd.args.size(); ++i) {
            auto arg = evalOperand(dot, cmd, cmd.args[i]);
            // An operand's error already carries its position, so it is passed on unwrapped. Only
            // errors from the function itself get the `error calling` text below.
            if (!arg) return arg;
            args[i - 1] = std::move(*arg);
        }
        if (final != nullptr) args[count - 1] = *final;
        // A host function, when set, is used in place of a built-in. The span points at storage
        // local to this method, so the function must not keep it after returning.
        Result<Value> result = fn.function != nullptr ? (*fn.function)(args) : callBuiltin(fn.builtin, fn.name, args);
        if (!result) return fail(cmd, cmd.source, fmt::format("error calling {}: {}", fn.name, result.error().text()));
        return applyFields(cmd, fn, std::move(*result));
    }

    // Handles field access on a computed result, such as `(index m "k").Name`. Taking the receiver
    // by value keeps it alive while `walkFields` holds pointers into it.
    Result<Value> applyFields(const Command& cmd, const Operand& op, Value receiver) {
        if (op.fields.empty()) return receiver;
        return walkFields(cmd, op, receiver);
    }

    Result<Value> evalOperand(const Value& dot, const Command& cmd, const Operand& op) {
        switch (op.kind) {
            case Operand::Kind::Dot:
                return dot;
            case Operand::Kind::Constant:
                return op.constant;
            case Operand::Kind::Nil:
                return Value();
            case Operand::Kind::Field:
                return walkFields(cmd, op, dot);
            case Operand::Kind::Variable: {
                // Searching from the back finds the innermost declaration. `$` is the first entry
                // in each template, so it is reached when nothing nearer has that name.
                for (auto it = vars.rbegin(); it != vars.rend(); ++it) {
                    if (it->first == op.name) {
                        if (op.fields.empty()) return it->second;
                        return walkFields(cmd, op, it->second);
                    }
                }
                return fail(cmd, op.source, fmt::format("undefined variable: {}", op.name));
            }
            case Operand::Kind::Pipe: {
                // A parenthesised pipeline runs in full with the same dot, and its declarations go
                // onto the shared stack, where they last until the enclosing block shrinks it.
                auto value = evalPipeline(dot, *op.pipe, op.pipe->commands.size());
                if (!value) return value;
                return applyFields(cmd, op, std::move(*value));
            }
            case Operand::Kind::Function: {
                // A function name as an argument is a call without arguments.
                Command call;
                // The copied operand keeps its field list, so `evalFunction` applies the fields to
                // the result. The line and column come from the enclosing command, so errors point
                // there while quoting only this operand.
                call.args.push_back(op);
                call.line = cmd.line;
                call.column = cmd.column;
                call.source = op.source;
                return evalFunction(dot, call, nullptr);
            }
        }
        return Value();
    }

    // Follows the names by pointer and copies only the final value. Records are strict, so an
    // unknown field is an error. A missing map key ends the chain with null: in `.A.B`, a missing
    // `A` gives null without looking at `B`, while an `A` that is present but null fails when `B`
    // is evaluated.
    Result<Value> walkFields(const Command& cmd, const Operand& op, const Value& receiver) {
        const Value* at = &receiver;
        for (const auto& name : op.fields) {
            if (at->isRecord()) {
                const Value* next = at->findField(name);
                if (next == nullptr) {
                    return fail(cmd, op.source, fmt::format("can't evaluate field {} in type record", name));
                }
                at = next;
            } else if (at->isMap()) {
                const Value* next = at->find(name);
                if (next == nullptr) return Value();  // a missing key gives no value
                at = next;
            } else if (at->isNull()) {
                return fail(cmd, op.source, fmt::format("nil pointer evaluating {}", name));
            } else {
                return fail(cmd, op.source, fmt::format("can't evaluate field {} in type {}", name, kindName(*at)));
            }
        }
        return *at;
    }
};

}  // namespace

// Appends to `out` on success. On failure it cuts `out` back to its former length, so the caller
// keeps its earlier text and sees no partial output.
Status run(const SetState& set, const Compiled& entry, std::string& out, const Value& data) {
    size_t before = out.size();
    Executor executor(set, out);
    Status s = executor.runTemplate(entry, data);
    if (!s) out.resize(before);
    return s;
}

}  // namespace palisor::tmpl::detail
