// Value storage, field lookup through embedded records, and the %v and JSON text forms.
#include "tmpl/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/text.h"

namespace palisor::tmpl {
namespace detail {

// Built only by Value::map from a std::map, so the keys are unique as well as sorted. The binary
// search in Value::find depends on that order.
struct MapData {
    std::vector<std::pair<std::string, Value>> entries;  // sorted by key
};

// For records made by Value::record, the names in `fields` are views into `ownedNames`. Once the
// views are taken, `ownedNames` must not grow or change, and a plain copy of this struct would
// still point at the names of the one it was copied from.
struct RecordData {
    std::vector<std::string> ownedNames;  // storage for `fields` names when not static
    std::vector<std::pair<std::string_view, Value>> fields;
    std::vector<Value> embedded;
};

}  // namespace detail

namespace {

// Value::asString returns a reference, so for kinds without text it needs a string that outlives
// the call.
const std::string EmptyString;

// The cast is unchecked: the caller must have established that the kind is String or Html, whose
// heap holds a std::string.
const std::string& stringOf(const std::shared_ptr<const void>& heap) {
    return *static_cast<const std::string*>(heap.get());
}

constexpr char HexDigits[] = "0123456789abcdef";

// Writes its character before every item of a list but the first.
class Separator {
public:
    // Remembers whether anything has been written, so one object serves exactly one list. Pass it
    // by reference where several functions write into the same list.
    explicit Separator(char c) : character(c) {}
    void operator()(std::string& out) {
        if (!first) out.push_back(character);
        first = false;
    }

private:
    char character;
    bool first = true;
};

// Writes `open`, then each of `items` by `append` with `separator` between them, then `close`:
// the frame of a list or map in both the print and the JSON forms.
template <typename Items, typename Append>
void appendJoined(std::string& out, std::string_view open, char separator, char close, const Items& items,
                  Append append) {
    // Each call has its own Separator, so a nested list starts without a separator. With no items
    // the result is just the opening and closing text, such as "[]".
    out += open;
    Separator between(separator);
    for (const auto& item : items) {
        between(out);
        append(item);
    }
    out.push_back(close);
}

}  // namespace

Value::Value(std::string s) : kind_(Kind::String), heap(std::make_shared<const std::string>(std::move(s))) {}
Value::Value(std::string_view s) : Value(std::string(s)) {}
// A null pointer of type const char* gives an empty string, kind String, whereas a literal nullptr
// picks the other constructor and gives kind Null.
Value::Value(const char* s) : Value(std::string(s == nullptr ? "" : s)) {}

Value::Value(unsigned long long i) {
    // 9223372036854775807 still fits and stays an Int; 9223372036854775808 becomes a Double.
    // Doubles of that size cannot hold every integer, so 9223372036854775809 is rounded to
    // 9223372036854775808.
    if (i > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max())) {
        kind_ = Kind::Double;
        scalar.d = static_cast<double>(i);
    } else {
        kind_ = Kind::Int;
        scalar.i = static_cast<int64_t>(i);
    }
}

// Nothing checks that `data` matches `kind`, and the accessors cast by kind alone, so a wrong pair
// here is undefined behaviour there. The shared_ptr to void still destroys the right type, because
// it keeps the deleter it was created with.
Value Value::holding(Kind kind, std::shared_ptr<const void> data) {
    Value v;
    v.kind_ = kind;
    v.heap = std::move(data);
    return v;
}

// String and Html share the same storage, so the string constructor does the work and the kind
// alone is changed.
Value Value::html(std::string markup) {
    Value v(std::move(markup));
    v.kind_ = Kind::Html;
    return v;
}

Value Value::list(std::vector<Value> items) {
    return holding(Kind::List, std::make_shared<const std::vector<Value>>(std::move(items)));
}

Value Value::map(std::map<std::string, Value> entries) {
    auto data = std::make_shared<detail::MapData>();
    data->entries.reserve(entries.size());
    // A std::map iterates in key order, which gives MapData its sorting without a further step.
    // The keys of a map are const and are therefore copied; the values are moved.
    for (auto& entry : entries) data->entries.emplace_back(entry.first, std::move(entry.second));
    return holding(Kind::Map, std::move(data));
}

Value Value::record(std::vector<std::pair<std::string, Value>> fields, std::vector<Value> embedded) {
    auto data = std::make_shared<detail::RecordData>();
    data->ownedNames.reserve(fields.size());
    // Every name is moved in before the loop below takes the first view. If the vector grew after
    // that, its strings would be relocated, and the views of short names, whose characters
    // commonly sit inside the string object, would dangle.
    for (auto& field : fields) data->ownedNames.push_back(std::move(field.first));
    data->fields.reserve(fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
        data->fields.emplace_back(data->ownedNames[i], std::move(fields[i].second));
    }
    data->embedded = std::move(embedded);
    return holding(Kind::Record, std::move(data));
}

// The name views are kept as given and `ownedNames` stays empty, so the names must outlive every
// copy of the value.
Value Value::staticRecord(std::vector<std::pair<std::string_view, Value>> fields, std::vector<Value> embedded) {
    auto data = std::make_shared<detail::RecordData>();
    data->fields = std::move(fields);
    data->embedded = std::move(embedded);
    return holding(Kind::Record, std::move(data));
}

double Value::asDouble() const {
    if (kind_ == Kind::Double) return scalar.d;
    // Integers beyond 2^53 may be rounded: 9007199254740993 gives 9007199254740992.
    if (kind_ == Kind::Int) return static_cast<double>(scalar.i);
    return 0.0;
}

const std::string& Value::asString() const { return isText() ? stringOf(heap) : EmptyString; }

bool Value::truthy() const {
    switch (kind_) {
        case Kind::Null:
            return false;
        case Kind::Bool:
            return scalar.b;
        case Kind::Int:
            return scalar.i != 0;
        case Kind::Double:
            // Negative zero counts as false here, and NaN as true, since NaN differs from every
            // number.
            return scalar.d != 0.0;
        case Kind::String:
        case Kind::Html:
            return !stringOf(heap).empty();
        case Kind::List:
        case Kind::Map:
            return size() != 0;
        case Kind::Record:
            // Holds even for a record without fields. It can't go through size(), which gives 0
            // for records.
            return true;
    }
    return false;
}

// The span points into the shared storage without holding a reference, so some Value sharing that
// storage must outlive it. The same goes for the other spans and for the pointers from find and
// findField.
std::span<const Value> Value::items() const {
    if (kind_ != Kind::List) return {};
    return *static_cast<const std::vector<Value>*>(heap.get());
}

std::span<const std::pair<std::string, Value>> Value::entries() const {
    if (kind_ != Kind::Map) return {};
    return static_cast<const detail::MapData*>(heap.get())->entries;
}

const Value* Value::find(std::string_view key) const {
    auto all = entries();
    auto it = std::lower_bound(all.begin(), all.end(), key,
                               [](const std::pair<std::string, Value>& e, std::string_view k) { return e.first < k; });
    // lower_bound gives the first key not less than the wanted one, which may be a different key:
    // with "a" and "c" stored, "b" lands on "c". The end test must come first, as "d" lands past
    // the last entry.
    if (it == all.end() || it->first != key) return nullptr;
    return &it->second;
}

size_t Value::size() const {
    switch (kind_) {
        case Kind::String:
        case Kind::Html:
            return stringOf(heap).size();
        case Kind::List:
            return items().size();
        case Kind::Map:
            return entries().size();
        default:
            return 0;
    }
}

// The record's own fields win over embedded ones, and the first match wins among duplicates. The
// search goes to the bottom of one embedded record before it tries the next, so a deeply nested
// field of the first hides a direct field of the second.
const Value* Value::findField(std::string_view name) const {
    if (kind_ != Kind::Record) return nullptr;
    const auto* data = static_cast<const detail::RecordData*>(heap.get());
    for (const auto& [fieldName, value] : data->fields) {
        if (fieldName == name) return &value;
    }
    for (const auto& inner : data->embedded) {
        // An embedded value that is not a record yields nullptr from the kind test above and is
        // passed over.
        if (const Value* found = inner.findField(name)) return found;
    }
    return nullptr;
}

Value Value::field(std::string_view name) const {
    const Value* found = findField(name);
    // A field that holds null and a missing field look the same here; findField tells them apart.
    return found != nullptr ? *found : Value();
}

std::span<const std::pair<std::string_view, Value>> Value::fields() const {
    if (kind_ != Kind::Record) return {};
    return static_cast<const detail::RecordData*>(heap.get())->fields;
}

std::span<const Value> Value::embedded() const {
    if (kind_ != Kind::Record) return {};
    return static_cast<const detail::RecordData*>(heap.get())->embedded;
}

void appendInt(std::string& out, int64_t value) {
    // The longest int64_t text, "-9223372036854775808", has 20 characters, so the conversion can't
    // run out of room. to_chars writes no terminating zero, hence the append by end pointer.
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

// Go's %v for float64: the shortest representation, in exponent form when the exponent is below
// -4 or at least 21 ("1e+21", "1e-05"), else plain decimals ("100000", "0.001").
void appendDouble(std::string& out, double value) {
    // NaN and infinity must leave before the exponent is looked for, because their to_chars text
    // has none.
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value > 0 ? "+Inf" : "-Inf";
        return;
    }
    char buffer[64];
    auto sci = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view text(buffer, static_cast<size_t>(sci.ptr - buffer));
    size_t e = text.find('e');
    int exponent = 0;
    // from_chars accepts a minus sign but no plus sign. For "1e+21" it starts after the plus and
    // reads 21; for "1e-05" it starts at the minus and reads -5.
    std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
    if (exponent < -4 || exponent >= 21) {
        out.append(text);
        return;
    }
    // Reuses the buffer that `text` views, so `text` must not be read after this. The exponent is
    // now between -4 and 20, which keeps the plain form well within 64 characters.
    auto fixed = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    out.append(buffer, fixed.ptr);
}

std::string Value::print() const {
    std::string out;
    appendPrint(out);
    return out;
}

namespace {

void appendJsonString(std::string& out, std::string_view text) {
    out.push_back('"');
    size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                // Escaping the angle brackets keeps a value holding "</script>" from closing the
                // script element around it. A JSON or JavaScript parser turns the escapes back
                // into the same characters.
                case '<':
                    out += "\\u003c";
                    break;
                case '>':
                    out += "\\u003e";
                    break;
                case '&':
                    out += "\\u0026";
                    break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out.push_back(HexDigits[c >> 4]);
                        out.push_back(HexDigits[c & 0xF]);
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
            ++i;
            continue;
        }
        auto rune = decodeRune(text.substr(i));
        if (!rune.valid) {
            out += "\\ufffd";
        } else if (rune.rune == 0x2028) {
            out += "\\u2028";
        } else if (rune.rune == 0x2029) {
            out += "\\u2029";
        } else {
            out.append(text.substr(i, rune.width));
        }
        // Invalid bytes advance by the width too, so decodeRune has to report at least 1 for them
        // or the loop would not end.
        i += rune.width;
    }
    out.push_back('"');
}

// Encoding/json's float form: plain decimals unless the exponent is below -6 or at least 21.
void appendJsonDouble(std::string& out, double value) {
    // JSON has no notation for NaN or infinity.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buffer[64];
    double magnitude = std::fabs(value);
    // Without the test for zero, 0 would count as smaller than 1e-6 and come out in exponent form
    // instead of as "0".
    if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
        auto sci = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
        std::string_view text(buffer, static_cast<size_t>(sci.ptr - buffer));
        // "1e-07" -> "1e-7"
        size_t e = text.find('e');
        // Copies up to and including the exponent's sign, which to_chars always writes; what
        // follows is the exponent's digits, at least two. The loop below strips leading zeros but
        // leaves one digit standing.
        out.append(text.substr(0, e + 2));
        std::string_view digits = text.substr(e + 2);
        while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
        out.append(digits);
        return;
    }
    auto fixed = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    out.append(buffer, fixed.ptr);
}

// The one separator is shared through all levels of the recursion, so commas fall correctly
// between embedded and own fields even when an embedded record is empty. A record with B=2 that
// embeds one with A=1 gives "A":1,"B":2, without inner braces.
void appendRecordJsonFields(std::string& out, const Value& record, Separator& separator) {
    for (const auto& inner : record.embedded()) appendRecordJsonFields(out, inner, separator);
    for (const auto& [name, value] : record.fields()) {
        separator(out);
        appendJsonString(out, name);
        out.push_back(':');
        value.appendJson(out);
    }
}

// A record in the print form: "{embedded... values...}", each embedded record as a record of its
// own, the values without their names.
void appendPrintRecord(std::string& out, const Value& record) {
    out.push_back('{');
    Separator separator(' ');
    // Unlike in JSON, the nesting stays visible: a record with the value 2 that embeds one with
    // the value 1 prints as "{{1} 2}".
    for (const auto& inner : record.embedded()) {
        separator(out);
        inner.appendPrint(out);
    }
    for (const auto& [name, value] : record.fields()) {
        separator(out);
        value.appendPrint(out);
    }
    out.push_back('}');
}

// A record in JSON: one object, the embedded records' fields in its own, as encoding/json
// flattens them.
void appendJsonRecord(std::string& out, const Value& record) {
    out.push_back('{');
    Separator separator(',');
    appendRecordJsonFields(out, record, separator);
    out.push_back('}');
}

// Gives plain appending the signature that WriteForm::text needs.
void appendText(std::string& out, std::string_view text) { out += text; }

}  // namespace

namespace detail {

// The two forms a value is written in, by the parts in which they differ; Value::appendIn walks
// a value the same way for both.
struct WriteForm {
    std::string_view null;
    char between;  // between the items of a list or map
    std::string_view mapOpen;
    char mapClose;
    // Called for the Double kind; integers are written by appendInt in both forms.
    void (*number)(std::string&, double);
    void (*text)(std::string&, std::string_view);  // a string, and a map's key
    // Writes the whole record, braces included. It must write nested values through appendPrint or
    // appendJson to match its form, or the output would change form halfway.
    void (*record)(std::string&, const Value&);
};

}  // namespace detail

namespace {

// Go's %v: what an action prints.
constexpr detail::WriteForm PrintForm{"<nil>", ' ', "map[", ']', appendDouble, appendText, appendPrintRecord};
// encoding/json's, made safe inside a script element.
constexpr detail::WriteForm JsonForm{"null", ',', "{", '}', appendJsonDouble, appendJsonString, appendJsonRecord};

}  // namespace

// The form is a template argument, so each form gets its own instantiation. The definition can
// stay in this source file because appendPrint and appendJson below are what the other code calls.
template <const detail::WriteForm& form>
void Value::appendIn(std::string& out) const {
    // The recursion ends because a value can hold only values that existed before it, so there are
    // no cycles. Its depth is the nesting depth of the data.
    switch (kind_) {
        case Kind::Null:
            out += form.null;
            return;
        case Kind::Bool:
            out += scalar.b ? "true" : "false";
            return;
        case Kind::Int:
            appendInt(out, scalar.i);
            return;
        case Kind::Double:
            form.number(out, scalar.d);
            return;
        case Kind::String:
        case Kind::Html:
            form.text(out, stringOf(heap));
            return;
        case Kind::List:
            // The items 1 and 2 give "[1 2]" in the print form and "[1,2]" in JSON.
            appendJoined(out, "[", form.between, ']', items(), [&](const Value& item) { item.appendIn<form>(out); });
            return;
        case Kind::Map:
            appendJoined(out, form.mapOpen, form.between, form.mapClose, entries(), [&](const auto& entry) {
                // Keys take the same path as strings, so JSON quotes and escapes them: a=1, b=2
                // gives {"a":1,"b":2}, while the print form gives "map[a:1 b:2]".
                form.text(out, entry.first);
                out.push_back(':');
                // The word `template` is needed because the type of `entry` is deduced; without it
                // the "<" would be read as less-than.
                entry.second.template appendIn<form>(out);
            });
            return;
        case Kind::Record:
            form.record(out, *this);
            return;
    }
}

void Value::appendPrint(std::string& out) const { appendIn<PrintForm>(out); }

void Value::appendJson(std::string& out) const { appendIn<JsonForm>(out); }

}  // namespace palisor::tmpl
