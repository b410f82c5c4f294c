// The data a template sees: null, bool, 64-bit integer, double, string, trusted HTML, list, map
// (string keys, iterated in sorted key order) and record (ordered named fields, optionally embedding
// other records whose fields are reachable directly, like Go's embedded structs).
//
//   Value page = Value::record({{"Title", Value("Alerts")}, {"Count", Value(int64_t{3})}});
//   page.field("Title").asString();   // "Alerts"
//
// Values are immutable and share their storage, so copying one is a reference-count increment.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace palisor::tmpl {

class Value;

namespace detail {
struct RecordData;
struct MapData;
struct WriteForm;
}  // namespace detail

class Value {
public:
    enum class Kind : uint8_t { Null, Bool, Int, Double, String, Html, List, Map, Record };

    Value() = default;
    Value(std::nullptr_t) {}                                                       // NOLINT: implicit by design
    Value(bool b) : kind_(Kind::Bool) { scalar.b = b; }                            // NOLINT
    Value(int i) : Value(static_cast<int64_t>(i)) {}                               // NOLINT
    Value(long i) : kind_(Kind::Int) { scalar.i = static_cast<int64_t>(i); }       // NOLINT
    Value(long long i) : kind_(Kind::Int) { scalar.i = static_cast<int64_t>(i); }  // NOLINT
    Value(unsigned i) : Value(static_cast<int64_t>(i)) {}                          // NOLINT
    // Unsigned values above the int64 range become doubles.
    Value(unsigned long i) : Value(static_cast<unsigned long long>(i)) {}  // NOLINT
    Value(unsigned long long i);                                           // NOLINT
    Value(double d) : kind_(Kind::Double) { scalar.d = d; }                // NOLINT
    Value(std::string s);                                                  // NOLINT
    Value(std::string_view s);                                             // NOLINT
    Value(const char* s);                                                  // NOLINT

    // Markup that is written unescaped in HTML text (and escaped like any string elsewhere).
    static Value html(std::string markup);
    static Value list(std::vector<Value> items);
    static Value map(std::map<std::string, Value> entries);
    // A record with the given fields in order; `embedded` records are searched, in order, for a
    // field this record does not have itself.
    static Value record(std::vector<std::pair<std::string, Value>> fields, std::vector<Value> embedded = {});
    // A record whose field names have static storage duration (as Boost.Describe gives them).
    static Value staticRecord(std::vector<std::pair<std::string_view, Value>> fields, std::vector<Value> embedded);

    Kind kind() const { return kind_; }
    bool isNull() const { return kind_ == Kind::Null; }
    bool isBool() const { return kind_ == Kind::Bool; }
    bool isInt() const { return kind_ == Kind::Int; }
    bool isDouble() const { return kind_ == Kind::Double; }
    bool isString() const { return kind_ == Kind::String; }
    bool isHtml() const { return kind_ == Kind::Html; }
    // String or trusted HTML.
    bool isText() const { return kind_ == Kind::String || kind_ == Kind::Html; }
    bool isList() const { return kind_ == Kind::List; }
    bool isMap() const { return kind_ == Kind::Map; }
    bool isRecord() const { return kind_ == Kind::Record; }

    // The scalar, or false / 0 / 0.0 when the value is of another kind.
    bool asBool() const { return kind_ == Kind::Bool && scalar.b; }
    int64_t asInt() const { return kind_ == Kind::Int ? scalar.i : 0; }
    double asDouble() const;
    // The text of a string or trusted HTML; "" for any other kind.
    const std::string& asString() const;

    // Go's truthiness: false, 0, 0.0, "", empty list or map and null are false; records are true.
    bool truthy() const;

    // Elements of a list (empty for other kinds).
    std::span<const Value> items() const;
    // Entries of a map sorted by key (empty for other kinds).
    std::span<const std::pair<std::string, Value>> entries() const;
    // The map entry, or nullptr.
    const Value* find(std::string_view key) const;
    // Number of list elements, map entries or string bytes; 0 otherwise.
    size_t size() const;

    // A record's field, searched on the record, then on its embedded records (depth first, in
    // order); nullptr when absent or when this is not a record.
    const Value* findField(std::string_view name) const;
    // Like findField, or null when absent.
    Value field(std::string_view name) const;
    // A record's own fields in declaration order, and its embedded records.
    std::span<const std::pair<std::string_view, Value>> fields() const;
    std::span<const Value> embedded() const;

    // Go's %v text: "<nil>", "true", "42", "3.5", the string, "[a b]", "map[k:v]", "{f1 f2}".
    std::string print() const;
    void appendPrint(std::string& out) const;
    // JSON text with <, >, &, U+2028 and U+2029 escaped (safe inside a script element).
    void appendJson(std::string& out) const;

private:
    // A value of `kind` on `data` (of the type `heap` holds for that kind).
    static Value holding(Kind kind, std::shared_ptr<const void> data);
    // Writes this value in `form` (the print form or JSON: see value.cpp).
    template <const detail::WriteForm& form>
    void appendIn(std::string& out) const;

    Kind kind_ = Kind::Null;
    union Scalar {
        bool b;
        int64_t i;
        double d;
    } scalar{};
    // Kind String/Html: std::string; List: std::vector<Value>; Map: MapData; Record: RecordData.
    std::shared_ptr<const void> heap;
};

// Writes an integer or double the way Go's %v does.
void appendInt(std::string& out, int64_t value);
void appendDouble(std::string& out, double value);

}  // namespace palisor::tmpl
