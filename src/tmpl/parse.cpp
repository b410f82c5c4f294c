// The lexer and parser of the Go template syntax: text and {{actions}} with trim markers and
// comments, pipelines, control structures, define/block/template. Errors read like Go's:
// `template: dashboard.html:12: unexpected "}" in operand`.
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"
#include "tmpl/tree.h"

namespace palisor::tmpl::detail {
namespace {

// Turns template source into named node trees, stores them in a SetState and binds function names
// to code. parseFile lets Lexer split the whole text into tokens, then hands them to Parser, whose
// methods call one another by recursive descent and share a token index, a list of variables in
// scope and a nesting depth. A failure inside Parser travels as a thrown ParseError up to its run
// method, so parseFile returns a Status and leaves the stored definitions as they were. Function
// names are checked during the parse, but resolveFunctions binds them in a separate pass over the
// stored definitions.
constexpr std::string_view OpenDelim = "{{";
constexpr std::string_view CloseDelim = "}}";
// Nesting of parentheses and control structures accepted before the parser gives up; keeps a
// hostile template from exhausting the stack.
constexpr int MaxNesting = 200;

enum class Tok : uint8_t {
    Error,
    Eof,
    Text,
    LeftDelim,
    RightDelim,
    Space,
    Pipe,
    LeftParen,
    RightParen,
    Declare,
    Assign,
    Char,
    String,
    RawString,
    CharConstant,
    Number,
    Bool,
    Nil,
    Dot,
    Field,
    Variable,
    Identifier,
    If,
    Else,
    End,
    Range,
    With,
    Template,
    Define,
    Block
};

// One lexical unit. The text is a view into the input, so the input must outlive the tokens; Eof
// and Error tokens carry an empty view. The pos is a byte offset from the start of the file and
// line counts from 1.
struct Token {
    Tok type = Tok::Eof;
    std::string_view text;
    size_t pos = 0;
    int line = 1;
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Bytes from 0x80 up count as letters, so a UTF-8 name passes whole without being decoded. The
// cast matters because char may be signed, and such a byte would then compare as negative.
bool isAlnum(char c) {
    auto u = static_cast<unsigned char>(c);
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || u >= 0x80;
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Turns the whole file into tokens. Errors end the stream with an Error token holding the message.
class Lexer {
public:
    explicit Lexer(std::string_view input) : in(input) {}

    // Text and action alternate until either step returns false, which happens after an Eof or
    // Error token has been pushed. The tokens are moved out, so a Lexer serves for one run;
    // error() stays readable afterwards.
    std::vector<Token> run() {
        while (true) {
            if (!lexText()) break;
            if (!lexAction()) break;
        }
        return std::move(tokens);
    }

private:
    std::string_view in;
    size_t pos = 0;
    int line = 1;
    // Set when an action closes with a trim marker, and consumed by the next lexText, which then
    // skips the leading white space.
    bool trimNext = false;
    int parenDepth = 0;
    std::vector<Token> tokens;
    std::string errorText;  // storage for the Error token's text

    // Takes the line as an argument because the caller has often moved past the token by now, and
    // a token with newlines in it should report the line it starts on.
    void emit(Tok type, size_t start, size_t end, int startLine) {
        tokens.push_back({type, in.substr(start, end - start), start, startLine});
    }
    // Moves pos forward and counts the newlines passed. Changing pos in any other way would make
    // the line numbers of later tokens and errors wrong.
    void advanceTo(size_t end) {
        for (size_t i = pos; i < end; ++i) {
            if (in[i] == '\n') ++line;
        }
        pos = end;
    }
    // Returns false so that callers can write "return fail(...)" and the result ends run. The
    // token itself has no text; the parser gets the message through error().
    bool fail(std::string message) {
        errorText = std::move(message);
        tokens.push_back({Tok::Error, {}, pos, line});
        return false;
    }

public:
    const std::string& error() const { return errorText; }

private:
    // Text up to the next action; returns false at the end of input.
    bool lexText() {
        if (trimNext) {
            size_t i = pos;
            while (i < in.size() && isSpace(in[i])) ++i;
            // Goes through advanceTo even though the white space is dropped, so that its newlines
            // still count.
            advanceTo(i);
            trimNext = false;
        }
        size_t next = in.find(OpenDelim, pos);
        size_t textEnd = next == std::string_view::npos ? in.size() : next;
        // With "a  {{- x}}" the text ends at 3 but trimmedEnd moves back to 1, so the token is
        // just "a". The scan then goes on from 3, not 1, which steps over the dropped spaces and
        // counts their newlines.
        size_t trimmedEnd = textEnd;
        if (next != std::string_view::npos && hasLeftTrim(next)) {
            while (trimmedEnd > pos && isSpace(in[trimmedEnd - 1])) --trimmedEnd;
        }
        // Text that is empty or trimmed away gives no token at all, so two actions may follow each
        // other directly in the stream.
        if (trimmedEnd > pos) emit(Tok::Text, pos, trimmedEnd, line);
        advanceTo(textEnd);
        if (next == std::string_view::npos) {
            tokens.push_back({Tok::Eof, {}, pos, line});
            return false;
        }
        return true;
    }

    // The dash counts as a trim marker only with white space after it: "{{- 3}}" trims and yields
    // 3, while "{{-3}}" does not trim and yields the number -3.
    bool hasLeftTrim(size_t delimAt) const {
        size_t i = delimAt + OpenDelim.size();
        return i + 1 < in.size() && in[i] == '-' && isSpace(in[i + 1]);
    }

    // At " -}}" (any white space before the dash) or "}}".
    bool atRightTrim(size_t i) const {
        return i + 4 <= in.size() && isSpace(in[i]) && in.compare(i + 1, 3, "-}}") == 0;
    }

    bool lexAction() {
        size_t start = pos;
        int startLine = line;
        bool trimmed = hasLeftTrim(pos);
        // The extra 2 covers the dash and the one white space byte after it, both of which
        // hasLeftTrim has confirmed to exist.
        advanceTo(pos + OpenDelim.size() + (trimmed ? 2 : 0));
        // A comment fills the whole action.
        if (in.compare(pos, 2, "/*") == 0) {
            size_t close = in.find("*/", pos + 2);
            if (close == std::string_view::npos) return fail("unclosed comment");
            advanceTo(close + 2);
            // A comment leaves no tokens behind, but its trim markers still work: the left one was
            // applied by lexText, the right one is passed on through trimNext.
            if (atRightTrim(pos)) {
                advanceTo(pos + 4);
                trimNext = true;
            } else if (in.compare(pos, 2, CloseDelim) == 0) {
                advanceTo(pos + 2);
            } else {
                return fail("comment ends before closing delimiter");
            }
            return true;
        }
        // Emitted only once a comment is ruled out. The token runs from start to pos, so it
        // includes the trim marker if there is one.
        emit(Tok::LeftDelim, start, pos, startLine);
        parenDepth = 0;
        while (true) {
            if (pos >= in.size()) return fail("unclosed action");
            // Must come before lexInsideAction, which would otherwise take the white space as a
            // Space token and the dash as a Char.
            if (atRightTrim(pos)) {
                size_t s = pos;
                advanceTo(pos + 4);
                emit(Tok::RightDelim, s, pos, line);
                trimNext = true;
                return true;
            }
            // Must also come before lexInsideAction, where "}" is an ordinary Char token.
            if (in.compare(pos, 2, CloseDelim) == 0) {
                if (parenDepth > 0) return fail("unclosed left paren");
                emit(Tok::RightDelim, pos, pos + 2, line);
                advanceTo(pos + 2);
                return true;
            }
            if (!lexInsideAction()) return false;
        }
    }

    // Reads exactly one token at pos. The caller has already ruled out the end of input and both
    // forms of the closing delimiter.
    bool lexInsideAction() {
        size_t s = pos;
        int l = line;
        char c = in[pos];
        if (isSpace(c)) {
            size_t i = pos;
            while (i < in.size() && isSpace(in[i]) && !atRightTrim(i)) ++i;
            if (i == pos) ++i;  // a lone space before "-}}" is taken by the trim marker next time
            advanceTo(i);
            emit(Tok::Space, s, pos, l);
            return true;
        }
        switch (c) {
            case '|':
                advanceTo(pos + 1);
                emit(Tok::Pipe, s, pos, l);
                return true;
            case '(':
                // Counts open parentheses within this action: 200 nested ones are accepted and the
                // 201st fails.
                if (++parenDepth > MaxNesting) return fail("too deeply nested parentheses");
                advanceTo(pos + 1);
                emit(Tok::LeftParen, s, pos, l);
                return true;
            case ')':
                if (--parenDepth < 0) return fail("unexpected right paren");
                advanceTo(pos + 1);
                emit(Tok::RightParen, s, pos, l);
                return true;
            case ':':
                if (pos + 1 >= in.size() || in[pos + 1] != '=') return fail("expected :=");
                advanceTo(pos + 2);
                emit(Tok::Declare, s, pos, l);
                return true;
            case '=':
                advanceTo(pos + 1);
                emit(Tok::Assign, s, pos, l);
                return true;
            case '"':
                return lexQuoted(s, l, '"', Tok::String, "unterminated quoted string");
            case '`': {
                size_t close = in.find('`', pos + 1);
                if (close == std::string_view::npos) return fail("unterminated raw quoted string");
                advanceTo(close + 1);
                emit(Tok::RawString, s, pos, l);
                return true;
            }
            case '\'':
                return lexQuoted(s, l, '\'', Tok::CharConstant, "unterminated character constant");
            // A bare "$" is a valid variable too. The name stops at a dot, so "$x.Name" becomes a
            // Variable and then a Field, which operand joins again.
            case '$': {
                size_t i = pos + 1;
                while (i < in.size() && isAlnum(in[i])) ++i;
                advanceTo(i);
                emit(Tok::Variable, s, pos, l);
                return true;
            }
            // Three readings, tried in order: ".5" is a number, ".Name" a field and anything else
            // a lone dot. A chain such as ".a.b" gives two Field tokens with no Space between
            // them.
            case '.':
                if (pos + 1 < in.size() && isDigit(in[pos + 1])) return lexNumber(s, l);
                if (pos + 1 < in.size() && isAlnum(in[pos + 1])) {
                    size_t i = pos + 1;
                    while (i < in.size() && isAlnum(in[i])) ++i;
                    advanceTo(i);
                    emit(Tok::Field, s, pos, l);
                    return true;
                }
                advanceTo(pos + 1);
                emit(Tok::Dot, s, pos, l);
                return true;
            default:
                break;
        }
        // Digits are tested before words because isAlnum accepts them too. A sign starts a number
        // only if a digit or dot follows; otherwise it falls through to the Char case below.
        if (isDigit(c) ||
            ((c == '+' || c == '-') && pos + 1 < in.size() && (isDigit(in[pos + 1]) || in[pos + 1] == '.'))) {
            return lexNumber(s, l);
        }
        if (isAlnum(c)) {
            size_t i = pos;
            while (i < in.size() && isAlnum(in[i])) ++i;
            std::string_view word = in.substr(pos, i - pos);
            advanceTo(i);
            emit(keyword(word), s, pos, l);
            return true;
        }
        // Other printable ASCII becomes a Char token and is left for the parser to judge; the
        // comma in "$i, $e" arrives this way. Control bytes are what remains to be rejected, since
        // bytes from 0x80 up were taken as words.
        auto u = static_cast<unsigned char>(c);
        if (u >= 0x21 && u < 0x7F) {
            advanceTo(pos + 1);
            emit(Tok::Char, s, pos, l);
            return true;
        }
        return fail(fmt::format("unrecognized character in action: {}", quote(in.substr(pos, 1))));
    }

    // Matches whole words only, so "iffy" stays an Identifier.
    static Tok keyword(std::string_view word) {
        if (word == "if") return Tok::If;
        if (word == "else") return Tok::Else;
        if (word == "end") return Tok::End;
        if (word == "range") return Tok::Range;
        if (word == "with") return Tok::With;
        if (word == "template") return Tok::Template;
        if (word == "define") return Tok::Define;
        if (word == "block") return Tok::Block;
        if (word == "true" || word == "false") return Tok::Bool;
        if (word == "nil") return Tok::Nil;
        return Tok::Identifier;
    }

    // A quoted string or character constant: up to the closing `quote`, a backslash escaping the
    // byte after it, all on one line.
    bool lexQuoted(size_t s, int l, char quote, Tok kind, const char* unterminated) {
        size_t i = pos + 1;
        while (true) {
            if (i >= in.size() || in[i] == '\n') return fail(unterminated);
            if (in[i] == '\\') {
                // May step past the end when the backslash is the last byte; the bounds check at
                // the top of the loop then reports the constant as unterminated.
                i += 2;
                continue;
            }
            if (in[i] == quote) break;
            ++i;
        }
        // The closing quote is kept in the token, so later code can cut one byte off each end
        // without checking.
        advanceTo(i + 1);
        emit(kind, s, pos, l);
        return true;
    }

    // Scans loosely and leaves the checking to parseNumber. "12abc" becomes one Number token and
    // is reported as bad syntax, instead of splitting into 12 and a name.
    bool lexNumber(size_t s, int l) {
        size_t i = pos;
        if (in[i] == '+' || in[i] == '-') ++i;
        while (i < in.size()) {
            char c = in[i];
            if (isAlnum(c) || c == '.') {
                ++i;
                continue;
            }
            // Exponent signs: 1e+5, 0x1p-2.
            if ((c == '+' || c == '-') &&
                (in[i - 1] == 'e' || in[i - 1] == 'E' || in[i - 1] == 'p' || in[i - 1] == 'P')) {
                ++i;
                continue;
            }
            break;
        }
        advanceTo(i);
        emit(Tok::Number, s, pos, l);
        return true;
    }
};

// Tries an integer first, then for base 10 a floating-point number; returns nothing if neither
// uses up the whole text. So "42" gives an int64, while "1.5" and "1e3" stop the integer scan
// early and give a double.
std::optional<Value> parseNumber(std::string_view text) {
    std::string cleaned;
    cleaned.reserve(text.size());
    for (char c : text) {
        if (c != '_') cleaned.push_back(c);
    }
    std::string_view digits = cleaned;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    int base = 10;
    // The prefix is removed by hand because from_chars does not accept one. Setting bit 0x20 folds
    // the letter to lower case, so "0X1F" and "0x1F" both give 31.
    if (digits.size() > 2 && digits[0] == '0') {
        char p = static_cast<char>(digits[1] | 0x20);
        if (p == 'x') base = 16;
        if (p == 'o') base = 8;
        if (p == 'b') base = 2;
        if (base != 10) digits.remove_prefix(2);
    }
    // A leading zero followed by octal digits alone means base 8: "010" gives 8. A lone "0" is too
    // short for this and stays decimal.
    if (base == 10 && digits.size() > 1 && digits[0] == '0' &&
        digits.find_first_not_of("01234567") == std::string_view::npos) {
        base = 8, digits.remove_prefix(1);
    }
    // The sign is kept apart from an unsigned magnitude so that the lowest int64 fits: its
    // magnitude is one more than INT64_MAX, which only a negative number may reach.
    uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) {
        if (!negative && magnitude <= static_cast<uint64_t>(INT64_MAX)) return Value(static_cast<int64_t>(magnitude));
        if (negative && magnitude <= static_cast<uint64_t>(INT64_MAX) + 1) {
            // Subtracting from zero in unsigned arithmetic wraps without overflow, even for the
            // lowest int64, where negating a signed value would be undefined.
            return Value(static_cast<int64_t>(0 - magnitude));
        }
        return std::nullopt;
    }
    if (base != 10) return std::nullopt;
    double d = 0;
    std::string_view all = cleaned;
    // from_chars reads a leading minus but not a plus, so only the plus has to go.
    if (!all.empty() && all[0] == '+') all.remove_prefix(1);
    auto [dend, dec] = std::from_chars(all.data(), all.data() + all.size(), d);
    if (dec != std::errc() || dend != all.data() + all.size()) return std::nullopt;
    return Value(d);
}

// Gives the wording used after "unexpected": delimiters and keywords in angle brackets, as in
// "<end>", other tokens quoted and cut to their first 10 bytes. An Error token has no text, so the
// lexer's message is passed in.
std::string describeToken(const Token& t, std::string_view errorText) {
    switch (t.type) {
        case Tok::Eof:
            return "EOF";
        case Tok::Error:
            return std::string(errorText);
        case Tok::RightDelim:
        case Tok::LeftDelim:
        case Tok::If:
        case Tok::Else:
        case Tok::End:
        case Tok::Range:
        case Tok::With:
        case Tok::Template:
        case Tok::Define:
        case Tok::Block:
            return fmt::format("<{}>", t.text);
        case Tok::Space:
            return "space";
        default:
            if (t.text.size() > 10) return quote(t.text.substr(0, 10)) + "...";
            return quote(t.text);
    }
}

// True for no nodes at all or for white space text only; a single action makes the list count as
// non-empty. parseFile relies on this to decide whether a definition may replace another.
bool isEmptyList(const std::vector<Node>& nodes) {
    for (const auto& n : nodes) {
        if (n.kind != Node::Kind::Text || !trimSpace(n.text).empty()) return false;
    }
    return true;
}

// Thrown by failAt with the file name and line already in the message, and caught in Parser::run.
struct ParseError {
    std::string message;
    int line;
};

class Parser {
public:
    Parser(const SetState& s, std::string_view fileName, std::vector<Token> toks, std::string lexError)
        : set(s), file(fileName), tokens(std::move(toks)), lexErrorText(std::move(lexError)) {}

    // Parses the file; definitions are gathered in `defined` in order (the file's own top level
    // first).
    std::optional<ParseError> run(std::vector<Definition>& defined) {
        // The catch below is what turns the throws of all the parsing methods into a return value.
        // Depth, variables and index are not rolled back after an error, so the parser must not be
        // used again.
        try {
            vars = {"$"};
            std::vector<Node> root;
            while (peek().type != Tok::Eof) {
                // A define clause is recognised here only, at the top level. Inside a control
                // structure or another definition, action passes it to pipeline, which rejects it
                // as an unexpected token.
                if (peek().type == Tok::LeftDelim && peekNonSpaceAt(index + 1).type == Tok::Define) {
                    next();
                    nextNonSpace();
                    parseDefinition(defined);
                    continue;
                }
                Node n;
                Tok end = textOrAction(n);
                // Tok::Eof from textOrAction means that a node was filled in, not that the file
                // ended. Any other result is an {{end}} or {{else}} with nothing open.
                if (end != Tok::Eof) fail(end == Tok::End ? "unexpected {{end}}" : "unexpected {{else}}");
                root.push_back(std::move(n));
            }
            Definition top;
            top.name = file;
            top.file = file;
            top.empty = isEmptyList(root);
            top.root = std::make_shared<std::vector<Node>>(std::move(root));
            // Blocks are not in this list; they gather in the blocks member, and the caller must
            // collect them as well.
            defined.insert(defined.begin(), std::move(top));
        } catch (const ParseError& e) {
            return e;
        }
        return std::nullopt;
    }

private:
    const SetState& set;
    std::string file;
    // Never changed after construction, so the Token references handed out by peek and next stay
    // valid while parsing goes on.
    std::vector<Token> tokens;
    std::string lexErrorText;
    size_t index = 1;  // past the sentinel
    // Names in scope, innermost last, with "$" at the front. A redeclared name is simply added
    // again, and control drops it by cutting the list back to its earlier size.
    std::vector<std::string> vars;
    int depth = 0;

    // The start of the file text: tokens keep views into it, the first one at position 0.
    const char* base() const { return tokens.front().text.data(); }

    // Past the end this keeps returning the last token, so looking ahead needs no bounds check.
    // The token list must not be empty.
    const Token& peek() const { return tokens[std::min(index, tokens.size() - 1)]; }
    const Token& peekNonSpaceAt(size_t at) const {
        while (at < tokens.size() && tokens[at].type == Tok::Space) ++at;
        return tokens[std::min(at, tokens.size() - 1)];
    }
    // Steps forward by one, which callers undo with --index when they only wanted a look. A lexer
    // error is thrown when the parser reaches its token, so a syntax error earlier in the file is
    // reported first.
    const Token& next() {
        const Token& t = peek();
        if (index < tokens.size()) ++index;
        if (t.type == Tok::Error) failAt(lexErrorText, t.line);
        return t;
    }
    // Despite being a peek, this moves the index past any spaces; code that needs them again must
    // save the index beforehand.
    const Token& peekNonSpace() {
        while (peek().type == Tok::Space) ++index;
        if (peek().type == Tok::Error) failAt(lexErrorText, peek().line);
        return peek();
    }
    const Token& nextNonSpace() {
        peekNonSpace();
        return next();
    }

    [[noreturn]] void failAt(const std::string& message, int line) {
        throw ParseError{fmt::format("template: {}:{}: {}", file, line, message), line};
    }
    [[noreturn]] void fail(const std::string& message) { failAt(message, peek().line); }
    [[noreturn]] void unexpected(const Token& t, std::string_view context) {
        failAt(fmt::format("unexpected {} in {}", describeToken(t, lexErrorText), context), t.line);
    }

    // Counts one level for the lifetime of an action or pipeline call. An action's guard lives on
    // while the body of its control structure is parsed, so nested structures and nested
    // parentheses add up in the same count.
    struct DepthGuard {
        Parser& p;
        explicit DepthGuard(Parser& parser) : p(parser) {
            if (++p.depth > MaxNesting) p.fail("too deeply nested");
        }
        ~DepthGuard() { --p.depth; }
        DepthGuard(const DepthGuard&) = delete;
        DepthGuard& operator=(const DepthGuard&) = delete;
    };

    // Counts bytes from 0: in "ab\ncd" the "d" is at 4, its line starts at 3, and the column is 1.
    int column(size_t pos) const {
        // Only needed for error messages at execution; computed once per command at parse time.
        return static_cast<int>(pos - (lastNewlineBefore(pos)));
    }
    // Returns the offset of the first byte of the line holding pos, which is 0 on the first line,
    // rather than the offset of the newline itself.
    size_t lastNewlineBefore(size_t pos) const {
        const char* text = base();
        size_t i = pos;
        while (i > 0 && text[i - 1] != '\n') --i;
        return i;
    }

    // Expects a String or RawString token, whose quotes are cut off here. Raw strings are taken as
    // they stand; in the others unquoteGo decodes the escapes.
    std::string stringConstant(const Token& t) {
        std::string value;
        if (t.type == Tok::RawString) {
            value.assign(t.text.substr(1, t.text.size() - 2));
        } else if (!unquoteGo(t.text.substr(1, t.text.size() - 2), '"', value)) {
            failAt("invalid syntax", t.line);
        }
        return value;
    }

    void parseDefinition(std::vector<Definition>& defined) {
        const Token& nameToken = nextNonSpace();
        if (nameToken.type != Tok::String && nameToken.type != Tok::RawString) unexpected(nameToken, "define clause");
        std::string name = stringConstant(nameToken);
        expectRightDelim("define clause");
        defined.push_back(definitionBody(std::move(name), "definition"));
    }

    // The body of a {{define}} or {{block}} up to its {{end}}, parsed with only "$" in scope, as
    // the definition of `name`; `where` names the clause in the error for an {{else}}.
    Definition definitionBody(std::string name, std::string_view where) {
        // The body runs later with its own "$", so it must not see variables of the place where it
        // is written. The outer names are put aside and restored for the code that follows, which
        // matters for a block inside a control structure.
        auto saved = std::move(vars);
        vars = {"$"};
        std::vector<Node> body;
        Tok end = itemList(body);
        if (end != Tok::End) fail("unexpected {{else}} in " + std::string(where));
        vars = std::move(saved);
        Definition d;
        d.name = std::move(name);
        d.file = file;
        d.empty = isEmptyList(body);
        d.root = std::make_shared<std::vector<Node>>(std::move(body));
        return d;
    }

    void expectRightDelim(std::string_view context) {
        const Token& t = nextNonSpace();
        if (t.type != Tok::RightDelim) unexpected(t, context);
    }

    // Parses nodes until {{end}} or {{else}}; returns which one ended the list.
    Tok itemList(std::vector<Node>& out) {
        while (true) {
            if (peekNonSpace().type == Tok::Eof) fail("unexpected EOF");
            Node n;
            Tok end = textOrAction(n);
            if (end == Tok::End || end == Tok::Else) return end;
            out.push_back(std::move(n));
        }
    }

    // One text or action node. Returns Tok::End or Tok::Else for those actions (n unused).
    Tok textOrAction(Node& n) {
        const Token& t = nextNonSpace();
        if (t.type == Tok::Text) {
            n.kind = Node::Kind::Text;
            n.line = t.line;
            n.text.assign(t.text);
            return Tok::Eof;
        }
        if (t.type != Tok::LeftDelim) unexpected(t, "input");
        // Passes on the line of the opening delimiter, so a node reports where its action starts
        // even if the action spans several lines.
        return action(n, t.line);
    }

    Tok action(Node& n, int line) {
        DepthGuard guard(*this);
        const Token& t = peekNonSpace();
        switch (t.type) {
            case Tok::Block:
                next();
                blockControl(n, line);
                return Tok::Eof;
            case Tok::Else: {
                next();
                // "else if" / "else with" leave the keyword pending for the caller.
                Tok k = peekNonSpace().type;
                // The caller decides whether the pending keyword fits. An {{else with}} inside an
                // {{if}} does not: control parses it as an ordinary list, and textOrAction rejects
                // the keyword.
                if (k != Tok::If && k != Tok::With) expectRightDelim("else");
                return Tok::Else;
            }
            case Tok::End:
                next();
                expectRightDelim("end");
                return Tok::End;
            case Tok::If:
                next();
                control(n, Node::Kind::If, "if", line);
                return Tok::Eof;
            case Tok::Range:
                next();
                control(n, Node::Kind::Range, "range", line);
                return Tok::Eof;
            case Tok::With:
                next();
                control(n, Node::Kind::With, "with", line);
                return Tok::Eof;
            case Tok::Template:
                next();
                templateControl(n, line);
                return Tok::Eof;
            default:
                break;
        }
        n.kind = Node::Kind::Action;
        n.line = line;
        // An empty action "{{}}" ends up here as well and fails with "missing value for command".
        n.pipe = pipeline("command", Tok::RightDelim);
        n.commandCount = n.pipe->commands.size();
        return Tok::Eof;
    }

    void control(Node& n, Node::Kind kind, std::string_view context, int line) {
        // Taken before the pipeline is parsed, so variables declared in it are visible in the body
        // and in the else part, and go out of scope after the {{end}}.
        size_t mark = vars.size();
        n.kind = kind;
        n.line = line;
        n.pipe = pipeline(context, Tok::RightDelim);
        Tok end = itemList(n.list);
        if (end == Tok::Else) {
            Tok k = peekNonSpace().type;
            if ((kind == Node::Kind::If && k == Tok::If) || (kind == Node::Kind::With && k == Tok::With)) {
                int elseLine = peek().line;
                next();
                Node chained;
                // The chained control ends at the {{end}} that closes the whole chain.
                control(chained, kind, context, elseLine);
                n.elseList.push_back(std::move(chained));
            } else {
                Tok end2 = itemList(n.elseList);
                if (end2 != Tok::End) fail("expected end; found {{else}}");
            }
        }
        vars.resize(mark);
    }

    void templateControl(Node& n, int line) {
        const Token& nameToken = nextNonSpace();
        if (nameToken.type != Tok::String && nameToken.type != Tok::RawString) unexpected(nameToken, "template clause");
        n.kind = Node::Kind::Template;
        n.line = line;
        n.templateName = stringConstant(nameToken);
        // The argument is optional: without one n.pipe stays null and just the closing delimiter
        // is read.
        if (peekNonSpace().type != Tok::RightDelim) {
            n.pipe = pipeline("template clause", Tok::RightDelim);
        } else {
            next();
        }
    }

    void blockControl(Node& n, int line) {
        // {{block "name" pipeline}} default {{end}}: a definition plus a call of it.
        const Token& nameToken = nextNonSpace();
        if (nameToken.type != Tok::String && nameToken.type != Tok::RawString) unexpected(nameToken, "block clause");
        n.kind = Node::Kind::Template;
        n.line = line;
        n.templateName = stringConstant(nameToken);
        // Unlike in a template clause the pipeline is required. It is parsed before the body and
        // in the surrounding scope, so it may use outer variables that the body cannot see.
        n.pipe = pipeline("block clause", Tok::RightDelim);
        // The node keeps just the name and the pipeline, while the default body becomes a
        // definition of its own. A block nested in this one is stored first, since its body is
        // finished earlier.
        blocks.push_back(definitionBody(n.templateName, "block clause"));
    }

public:
    std::vector<Definition> blocks;

private:
    // Parses an optional declaration and then commands up to and including the end token: the
    // closing delimiter for an action, the right parenthesis for a nested pipeline. The context is
    // used in messages, but the value "range" also permits two variables.
    std::shared_ptr<Pipeline> pipeline(std::string_view context, Tok end) {
        DepthGuard guard(*this);
        auto pipe = std::make_shared<Pipeline>();
        size_t startPos = peek().pos;
        // Declarations: "$x :=", "$x =", "$i, $e :=".
        if (peekNonSpace().type == Tok::Variable) {
            size_t save = index;
            const Token& v = next();
            const Token& after = peekNonSpace();
            if (after.type == Tok::Declare || after.type == Tok::Assign) {
                pipe->isAssign = after.type == Tok::Assign;
                next();
                // Assignment with "=" needs a name already in scope, while ":=" creates one
                // further down.
                if (pipe->isAssign) useVariable(std::string(v.text), v.line);
                pipe->decl.emplace_back(v.text);
            } else if (after.type == Tok::Char && after.text == ",") {
                next();
                if (context != "range") fail(fmt::format("too many declarations in {}", context));
                pipe->decl.emplace_back(v.text);
                const Token& v2 = nextNonSpace();
                if (v2.type != Tok::Variable) fail("range can only initialize variables");
                const Token& d = nextNonSpace();
                if (d.type != Tok::Declare && d.type != Tok::Assign) unexpected(d, context);
                pipe->isAssign = d.type == Tok::Assign;
                pipe->decl.emplace_back(v2.text);
                if (pipe->isAssign) {
                    for (const auto& name : pipe->decl) useVariable(name, d.line);
                }
            } else {
                // The variable was an argument and not a declaration, as in "$x | len". Going back
                // also restores the Space token after it, which command needs to tell arguments
                // apart.
                index = save;
            }
            if (!pipe->isAssign) {
                for (const auto& name : pipe->decl) vars.push_back(name);
            }
        }
        while (true) {
            const Token& t = nextNonSpace();
            if (t.type == end) {
                if (pipe->commands.empty()) fail(fmt::format("missing value for {}", context));
                // Every stage after the first receives the previous result, so it must be
                // something that can be called. In "1 | 2" the second stage is a constant and
                // fails as stage 2; args[0] exists because command rejects an empty one.
                for (size_t i = 1; i < pipe->commands.size(); ++i) {
                    auto k = pipe->commands[i].args[0].kind;
                    if (k == Operand::Kind::Constant || k == Operand::Kind::Dot || k == Operand::Kind::Nil) {
                        fail(fmt::format("non executable command in pipeline stage {}", i + 1));
                    }
                }
                // Cuts the source from the file text, from the first token to just before the end
                // token. The start may be a Space token, hence the trimming on both sides.
                pipe->source.assign(base() + startPos, t.pos - startPos);
                while (!pipe->source.empty() && isSpace(pipe->source.back())) pipe->source.pop_back();
                while (!pipe->source.empty() && isSpace(pipe->source.front())) pipe->source.erase(0, 1);
                return pipe;
            }
            switch (t.type) {
                case Tok::Bool:
                case Tok::CharConstant:
                case Tok::Dot:
                case Tok::Field:
                case Tok::Identifier:
                case Tok::Number:
                case Tok::Nil:
                case Tok::RawString:
                case Tok::String:
                case Tok::Variable:
                case Tok::LeftParen:
                    // Puts the token back so that command can read it as the start of its first
                    // operand.
                    --index;
                    pipe->commands.push_back(command());
                    break;
                default:
                    unexpected(t, context);
            }
        }
    }

    // Collects operands separated by spaces until a pipe or a closing token. From `printf "%d" 3 |
    // len` the first call takes three arguments and the source `printf "%d" 3`, and the second
    // call takes len.
    Command command() {
        Command cmd;
        const Token& first = peekNonSpace();
        cmd.line = first.line;
        cmd.column = column(first.pos);
        size_t startPos = first.pos;
        size_t endPos = startPos;
        while (true) {
            peekNonSpace();
            if (auto op = operand()) cmd.args.push_back(std::move(*op));
            endPos = peek().pos;
            const Token& t = next();
            // A space may be followed by another operand or by the end of the command; operand
            // returns nothing in the second case and the next token decides.
            if (t.type == Tok::Space) continue;
            if (t.type == Tok::RightDelim || t.type == Tok::RightParen) {
                // The closing token is put back because pipeline compares it with its own end. A
                // pipe is consumed here instead. Anything else means that two operands touch, as
                // in `"a""b"`.
                --index;
            } else if (t.type != Tok::Pipe) {
                unexpected(t, "operand");
            }
            break;
        }
        if (cmd.args.empty()) fail("empty command");
        cmd.source.assign(base() + startPos, endPos - startPos);
        while (!cmd.source.empty() && isSpace(cmd.source.back())) cmd.source.pop_back();
        return cmd;
    }

    // Reads a term and the fields attached to it. Since peek does not skip spaces, "$x.Name" is
    // one operand while "$x .Name" is two.
    std::optional<Operand> operand() {
        size_t startPos = peek().pos;
        auto node = term();
        if (!node) return std::nullopt;
        while (peek().type == Tok::Field) {
            const Token& f = next();
            if (node->kind == Operand::Kind::Constant || node->kind == Operand::Kind::Nil ||
                node->kind == Operand::Kind::Dot) {
                fail(fmt::format("unexpected . after term {}", quote(node->source)));
            }
            // The leading dot is dropped, so ".a.b" ends up with the fields a and b: the first
            // from term, the second from here.
            node->fields.emplace_back(f.text.substr(1));
        }
        node->source.assign(base() + startPos, peek().pos - startPos);
        return node;
    }

    void useVariable(const std::string& name, int line) {
        for (const auto& v : vars) {
            if (v == name) return;
        }
        failAt(fmt::format("undefined variable {}", quote(name)), line);
    }

    // Reads one operand without the fields that may follow it. Returns nothing, with the token put
    // back, if the next token cannot start an operand.
    std::optional<Operand> term() {
        const Token& t = nextNonSpace();
        Operand op;
        switch (t.type) {
            case Tok::Identifier: {
                op.kind = Operand::Kind::Function;
                op.name.assign(t.text);
                // Known now, so that a misspelt name fails the parse; resolved at finalize.
                if (set.funcs.find(op.name) == set.funcs.end() && builtinNamed(op.name) == Builtin::None) {
                    failAt(fmt::format("function {} not defined", quote(op.name)), t.line);
                }
                return op;
            }
            case Tok::Dot:
                op.kind = Operand::Kind::Dot;
                return op;
            case Tok::Nil:
                op.kind = Operand::Kind::Nil;
                return op;
            case Tok::Variable:
                useVariable(std::string(t.text), t.line);
                op.kind = Operand::Kind::Variable;
                op.name.assign(t.text);
                return op;
            case Tok::Field:
                op.kind = Operand::Kind::Field;
                op.fields.emplace_back(t.text.substr(1));
                return op;
            case Tok::Bool:
                op.kind = Operand::Kind::Constant;
                op.constant = Value(t.text == "true");
                return op;
            case Tok::Number: {
                auto number = parseNumber(t.text);
                if (!number) failAt(fmt::format("bad number syntax: {}", quote(t.text)), t.line);
                op.kind = Operand::Kind::Constant;
                op.constant = *number;
                return op;
            }
            case Tok::CharConstant: {
                std::string decoded;
                if (!unquoteGo(t.text.substr(1, t.text.size() - 2), '\'', decoded) || decoded.empty()) {
                    failAt(fmt::format("malformed character constant: {}", t.text), t.line);
                }
                auto rune = decodeRune(decoded);
                // The decoded text must be exactly one character: 'a' gives the integer 97, while
                // 'ab' decodes to one byte out of two and fails.
                if (rune.width != decoded.size()) {
                    failAt(fmt::format("malformed character constant: {}", t.text), t.line);
                }
                op.kind = Operand::Kind::Constant;
                op.constant = Value(static_cast<int64_t>(rune.rune));
                return op;
            }
            case Tok::String:
            case Tok::RawString:
                op.kind = Operand::Kind::Constant;
                op.constant = Value(stringConstant(t));
                return op;
            case Tok::LeftParen:
                op.kind = Operand::Kind::Pipe;
                // The nested call reads the matching right parenthesis, so fields may follow
                // directly, as in "(f .x).Name".
                op.pipe = pipeline("parenthesized pipeline", Tok::RightParen);
                return op;
            default:
                --index;
                return std::nullopt;
        }
    }
};

// Trailing slashes are removed first, so "tmpl/dash.html/" gives "dash.html". The length checks
// keep "/" as it is. The result names the file's own template and appears in its error messages.
std::string baseName(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    size_t slash = path.rfind('/');
    if (slash != std::string_view::npos && path.size() > 1) path.remove_prefix(slash + 1);
    return std::string(path);
}

}  // namespace

// Returns Builtin::None for an unknown name. The parser uses that to report a misspelt function,
// so a new built-in has to be listed here before templates can call it.
Builtin builtinNamed(std::string_view name) {
    static const std::pair<std::string_view, Builtin> table[] = {
        {"and", Builtin::And},
        {"or", Builtin::Or},
        {"not", Builtin::Not},
        {"len", Builtin::Len},
        {"index", Builtin::Index},
        {"print", Builtin::Print},
        {"printf", Builtin::Printf},
        {"println", Builtin::Println},
        {"html", Builtin::Html},
        {"js", Builtin::Js},
        {"urlquery", Builtin::UrlQuery},
        {"eq", Builtin::Eq},
        {"ne", Builtin::Ne},
        {"lt", Builtin::Lt},
        {"le", Builtin::Le},
        {"gt", Builtin::Gt},
        {"ge", Builtin::Ge},
    };
    for (const auto& [n, b] : table) {
        if (n == name) return b;
    }
    return Builtin::None;
}

namespace {

void resolvePipeline(const FuncMap& funcs, Pipeline& pipe);

// Descends into both lists of each node. Text nodes and template calls without an argument have no
// pipeline to resolve. The body of a block is not below its node; it is reached through its own
// definition.
void resolveNodes(const FuncMap& funcs, std::vector<Node>& nodes) {
    for (Node& n : nodes) {
        if (n.pipe) resolvePipeline(funcs, *n.pipe);
        resolveNodes(funcs, n.list);
        resolveNodes(funcs, n.elseList);
    }
}

void resolvePipeline(const FuncMap& funcs, Pipeline& pipe) {
    for (Command& command : pipe.commands) {
        for (Operand& op : command.args) {
            // A parenthesised argument holds a pipeline of its own, whose function names need
            // binding too.
            if (op.kind == Operand::Kind::Pipe && op.pipe) resolvePipeline(funcs, *op.pipe);
            if (op.kind != Operand::Kind::Function) continue;
            // Host functions take precedence over the built-ins of the same name.
            if (auto it = funcs.find(op.name); it != funcs.end()) {
                // Points into the function map, so the entry must stay in place for as long as the
                // operand is used. Both fields are set in either branch, so running this again
                // replaces an earlier binding.
                op.function = &it->second;
                op.builtin = Builtin::None;
            } else {
                op.function = nullptr;
                op.builtin = builtinNamed(op.name);
            }
        }
    }
}

}  // namespace

// Changes the trees in place. A root is held by shared pointer, so whoever else holds the same one
// sees the new bindings. Definitions added later need another call.
void resolveFunctions(SetState& set) {
    for (auto& [name, definition] : set.definitions) resolveNodes(set.funcs, *definition.root);
}

Status parseFile(SetState& set, std::string_view path, std::string_view text) {
    // Set before anything can fail, so it stays true even when this call returns an error.
    set.parsed = true;
    std::string file = baseName(path);
    Lexer lexer(text);
    std::vector<Token> tokens = lexer.run();
    if (tokens.empty()) tokens.push_back({Tok::Eof, {}, 0, 1});
    // Views in tokens point into `text`; a leading sentinel lets the parser find the file start.
    tokens.insert(tokens.begin(), Token{Tok::Space, text.substr(0, 0), 0, 1});
    Parser parser(set, file, std::move(tokens), lexer.error());
    std::vector<Definition> defined;
    // Returns before the set's definitions are touched, so a file with an error adds none of its
    // templates.
    if (auto error = parser.run(defined)) return Error(error->message);
    // Blocks come after the file's own template and its define clauses. If a name occurs more than
    // once among them, the last non-empty one in this order is kept.
    for (auto& block : parser.blocks) defined.push_back(std::move(block));
    // A later non-empty definition replaces an earlier one; an empty one never replaces.
    for (auto& d : defined) {
        auto it = set.definitions.find(d.name);
        // An empty definition is still stored when its name is new, so that the name exists in the
        // set.
        if (it != set.definitions.end() && d.empty) continue;
        set.definitions.insert_or_assign(d.name, std::move(d));
    }
    return Ok();
}

}  // namespace palisor::tmpl::detail
