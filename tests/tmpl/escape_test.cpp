// The hostile-values table: each value rendered through every escaping context, checking the
// exact bytes written; then trusted HTML and non-string values in the same contexts.
#include <gtest/gtest.h>

#include "tmpl/template.h"

namespace palisor::tmpl {
namespace {

// Failures come back as text with a "PARSE: " or "EXEC: " prefix, so one table can expect output
// in some rows and an error in others. A new set is made for each call because a set takes no more
// templates once it is finalized, as the last test shows.
std::string render(const std::string& text, const Value& data) {
    Set set("t.html");
    Status parsed = set.parse("t.html", text);
    if (!parsed) return "PARSE: " + parsed.error().text();
    (void)set.finalize();  // an escaping error is the one execute() reports
    std::string out;
    Status run = set.execute(out, data);
    // Whatever was written before the error is dropped, so a row sees either the full output or
    // the error, never a mix.
    if (!run) return "EXEC: " + run.error().text();
    return out;
}

struct Case {
    // A label for the failure message alone; it doesn't affect how the row is rendered.
    const char* context;
    const char* text;
    const char* value;
    const char* expected;
};

const Case HostileCases[] = {
    {"text", "<p>{{.}}</p>", "<script>alert(1)</script>", "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
    {"text", "<p>{{.}}</p>", "\"><img src=x onerror=alert(1)>", "<p>&#34;&gt;&lt;img src=x onerror=alert(1)&gt;</p>"},
    {"text", "<p>{{.}}</p>", "javascript:alert(1)", "<p>javascript:alert(1)</p>"},
    {"text", "<p>{{.}}</p>", "' onmouseover='x", "<p>&#39; onmouseover=&#39;x</p>"},
    {"text", "<p>{{.}}</p>", "</script><script>", "<p>&lt;/script&gt;&lt;script&gt;</p>"},
    {"text", "<p>{{.}}</p>", "\u2028", "<p>\u2028</p>"},
    {"text", "<p>{{.}}</p>", "{{", "<p>{{</p>"},
    {"rcdata", "<title>{{.}}</title>", "<script>alert(1)</script>",
     "<title>&lt;script&gt;alert(1)&lt;/script&gt;</title>"},
    {"rcdata", "<title>{{.}}</title>", "\"><img src=x onerror=alert(1)>",
     "<title>&#34;&gt;&lt;img src=x onerror=alert(1)&gt;</title>"},
    {"rcdata", "<title>{{.}}</title>", "javascript:alert(1)", "<title>javascript:alert(1)</title>"},
    {"rcdata", "<title>{{.}}</title>", "' onmouseover='x", "<title>&#39; onmouseover=&#39;x</title>"},
    {"rcdata", "<title>{{.}}</title>", "</script><script>", "<title>&lt;/script&gt;&lt;script&gt;</title>"},
    {"rcdata", "<title>{{.}}</title>", "\u2028", "<title>\u2028</title>"},
    {"rcdata", "<title>{{.}}</title>", "{{", "<title>{{</title>"},
    {"attr", "<p title=\"{{.}}\">", "<script>alert(1)</script>", "<p title=\"&lt;script&gt;alert(1)&lt;/script&gt;\">"},
    {"attr", "<p title=\"{{.}}\">", "\"><img src=x onerror=alert(1)>",
     "<p title=\"&#34;&gt;&lt;img src=x onerror=alert(1)&gt;\">"},
    {"attr", "<p title=\"{{.}}\">", "javascript:alert(1)", "<p title=\"javascript:alert(1)\">"},
    {"attr", "<p title=\"{{.}}\">", "' onmouseover='x", "<p title=\"&#39; onmouseover=&#39;x\">"},
    {"attr", "<p title=\"{{.}}\">", "</script><script>", "<p title=\"&lt;/script&gt;&lt;script&gt;\">"},
    {"attr", "<p title=\"{{.}}\">", "\u2028", "<p title=\"\u2028\">"},
    {"attr", "<p title=\"{{.}}\">", "{{", "<p title=\"{{\">"},
    {"attr single", "<p title='{{.}}'>", "<script>alert(1)</script>",
     "<p title='&lt;script&gt;alert(1)&lt;/script&gt;'>"},
    {"attr single", "<p title='{{.}}'>", "\"><img src=x onerror=alert(1)>",
     "<p title='&#34;&gt;&lt;img src=x onerror=alert(1)&gt;'>"},
    {"attr single", "<p title='{{.}}'>", "javascript:alert(1)", "<p title='javascript:alert(1)'>"},
    {"attr single", "<p title='{{.}}'>", "' onmouseover='x", "<p title='&#39; onmouseover=&#39;x'>"},
    {"attr single", "<p title='{{.}}'>", "</script><script>", "<p title='&lt;/script&gt;&lt;script&gt;'>"},
    {"attr single", "<p title='{{.}}'>", "\u2028", "<p title='\u2028'>"},
    {"attr single", "<p title='{{.}}'>", "{{", "<p title='{{'>"},
    {"attr unquoted", "<p title={{.}}>", "<script>alert(1)</script>",
     "<p title=&lt;script&gt;alert(1)&lt;/script&gt;>"},
    {"attr unquoted", "<p title={{.}}>", "\"><img src=x onerror=alert(1)>",
     "<p title=&#34;&gt;&lt;img&#32;src&#61;x&#32;onerror&#61;alert(1)&gt;>"},
    {"attr unquoted", "<p title={{.}}>", "javascript:alert(1)", "<p title=javascript:alert(1)>"},
    {"attr unquoted", "<p title={{.}}>", "' onmouseover='x", "<p title=&#39;&#32;onmouseover&#61;&#39;x>"},
    {"attr unquoted", "<p title={{.}}>", "</script><script>", "<p title=&lt;/script&gt;&lt;script&gt;>"},
    {"attr unquoted", "<p title={{.}}>", "\u2028", "<p title=\u2028>"},
    {"attr unquoted", "<p title={{.}}>", "{{", "<p title={{>"},
    {"url start", "<a href=\"{{.}}\">", "<script>alert(1)</script>",
     "<a href=\"%3cscript%3ealert%281%29%3c/script%3e\">"},
    {"url start", "<a href=\"{{.}}\">", "\"><img src=x onerror=alert(1)>",
     "<a href=\"%22%3e%3cimg%20src=x%20onerror=alert%281%29%3e\">"},
    {"url start", "<a href=\"{{.}}\">", "javascript:alert(1)", "<a href=\"#ZgotmplZ\">"},
    {"url start", "<a href=\"{{.}}\">", "' onmouseover='x", "<a href=\"%27%20onmouseover=%27x\">"},
    {"url start", "<a href=\"{{.}}\">", "</script><script>", "<a href=\"%3c/script%3e%3cscript%3e\">"},
    {"url start", "<a href=\"{{.}}\">", "\u2028", "<a href=\"%e2%80%a8\">"},
    {"url start", "<a href=\"{{.}}\">", "{{", "<a href=\"%7b%7b\">"},
    {"url path", "<a href=\"/x/{{.}}\">", "<script>alert(1)</script>",
     "<a href=\"/x/%3cscript%3ealert%281%29%3c/script%3e\">"},
    {"url path", "<a href=\"/x/{{.}}\">", "\"><img src=x onerror=alert(1)>",
     "<a href=\"/x/%22%3e%3cimg%20src=x%20onerror=alert%281%29%3e\">"},
    {"url path", "<a href=\"/x/{{.}}\">", "javascript:alert(1)", "<a href=\"/x/javascript:alert%281%29\">"},
    {"url path", "<a href=\"/x/{{.}}\">", "' onmouseover='x", "<a href=\"/x/%27%20onmouseover=%27x\">"},
    {"url path", "<a href=\"/x/{{.}}\">", "</script><script>", "<a href=\"/x/%3c/script%3e%3cscript%3e\">"},
    {"url path", "<a href=\"/x/{{.}}\">", "\u2028", "<a href=\"/x/%e2%80%a8\">"},
    {"url path", "<a href=\"/x/{{.}}\">", "{{", "<a href=\"/x/%7b%7b\">"},
    {"url query", "<a href=\"/x?q={{.}}\">", "<script>alert(1)</script>",
     "<a href=\"/x?q=%3cscript%3ealert%281%29%3c%2fscript%3e\">"},
    {"url query", "<a href=\"/x?q={{.}}\">", "\"><img src=x onerror=alert(1)>",
     "<a href=\"/x?q=%22%3e%3cimg%20src%3dx%20onerror%3dalert%281%29%3e\">"},
    {"url query", "<a href=\"/x?q={{.}}\">", "javascript:alert(1)", "<a href=\"/x?q=javascript%3aalert%281%29\">"},
    {"url query", "<a href=\"/x?q={{.}}\">", "' onmouseover='x", "<a href=\"/x?q=%27%20onmouseover%3d%27x\">"},
    {"url query", "<a href=\"/x?q={{.}}\">", "</script><script>", "<a href=\"/x?q=%3c%2fscript%3e%3cscript%3e\">"},
    {"url query", "<a href=\"/x?q={{.}}\">", "\u2028", "<a href=\"/x?q=%e2%80%a8\">"},
    {"url query", "<a href=\"/x?q={{.}}\">", "{{", "<a href=\"/x?q=%7b%7b\">"},
    {"js value", "<script>var x = {{.}};</script>", "<script>alert(1)</script>",
     "<script>var x = \"\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\";</script>"},
    {"js value", "<script>var x = {{.}};</script>", "\"><img src=x onerror=alert(1)>",
     "<script>var x = \"\\\"\\u003e\\u003cimg src=x onerror=alert(1)\\u003e\";</script>"},
    {"js value", "<script>var x = {{.}};</script>", "javascript:alert(1)",
     "<script>var x = \"javascript:alert(1)\";</script>"},
    {"js value", "<script>var x = {{.}};</script>", "' onmouseover='x",
     "<script>var x = \"' onmouseover='x\";</script>"},
    {"js value", "<script>var x = {{.}};</script>", "</script><script>",
     "<script>var x = \"\\u003c/script\\u003e\\u003cscript\\u003e\";</script>"},
    {"js value", "<script>var x = {{.}};</script>", "\u2028", "<script>var x = \"\\u2028\";</script>"},
    {"js value", "<script>var x = {{.}};</script>", "{{", "<script>var x = \"{{\";</script>"},
    {"js string", "<script>var x = \"{{.}}\";</script>", "<script>alert(1)</script>",
     "<script>var x = \"\\u003cscript\\u003ealert(1)\\u003c\\/script\\u003e\";</script>"},
    {"js string", "<script>var x = \"{{.}}\";</script>", "\"><img src=x onerror=alert(1)>",
     "<script>var x = \"\\u0022\\u003e\\u003cimg src=x onerror=alert(1)\\u003e\";</script>"},
    {"js string", "<script>var x = \"{{.}}\";</script>", "javascript:alert(1)",
     "<script>var x = \"javascript:alert(1)\";</script>"},
    {"js string", "<script>var x = \"{{.}}\";</script>", "' onmouseover='x",
     "<script>var x = \"\\u0027 onmouseover=\\u0027x\";</script>"},
    {"js string", "<script>var x = \"{{.}}\";</script>", "</script><script>",
     "<script>var x = \"\\u003c\\/script\\u003e\\u003cscript\\u003e\";</script>"},
    {"js string", "<script>var x = \"{{.}}\";</script>", "\u2028", "<script>var x = \"\\u2028\";</script>"},
    {"js string", "<script>var x = \"{{.}}\";</script>", "{{", "<script>var x = \"{{\";</script>"},
    {"onclick string", "<b onclick=\"confirm('{{.}}')\">", "<script>alert(1)</script>",
     "<b onclick=\"confirm('\\u003cscript\\u003ealert(1)\\u003c\\/script\\u003e')\">"},
    {"onclick string", "<b onclick=\"confirm('{{.}}')\">", "\"><img src=x onerror=alert(1)>",
     "<b onclick=\"confirm('\\u0022\\u003e\\u003cimg src=x onerror=alert(1)\\u003e')\">"},
    {"onclick string", "<b onclick=\"confirm('{{.}}')\">", "javascript:alert(1)",
     "<b onclick=\"confirm('javascript:alert(1)')\">"},
    {"onclick string", "<b onclick=\"confirm('{{.}}')\">", "' onmouseover='x",
     "<b onclick=\"confirm('\\u0027 onmouseover=\\u0027x')\">"},
    {"onclick string", "<b onclick=\"confirm('{{.}}')\">", "</script><script>",
     "<b onclick=\"confirm('\\u003c\\/script\\u003e\\u003cscript\\u003e')\">"},
    {"onclick string", "<b onclick=\"confirm('{{.}}')\">", "\u2028", "<b onclick=\"confirm('\\u2028')\">"},
    {"onclick string", "<b onclick=\"confirm('{{.}}')\">", "{{", "<b onclick=\"confirm('{{')\">"},
    {"css value", "<style>p { color: {{.}} }</style>", "<script>alert(1)</script>",
     "<style>p { color: ZgotmplZ }</style>"},
    {"css value", "<style>p { color: {{.}} }</style>", "\"><img src=x onerror=alert(1)>",
     "<style>p { color: ZgotmplZ }</style>"},
    {"css value", "<style>p { color: {{.}} }</style>", "javascript:alert(1)", "<style>p { color: ZgotmplZ }</style>"},
    {"css value", "<style>p { color: {{.}} }</style>", "' onmouseover='x", "<style>p { color: ZgotmplZ }</style>"},
    {"css value", "<style>p { color: {{.}} }</style>", "</script><script>", "<style>p { color: ZgotmplZ }</style>"},
    {"css value", "<style>p { color: {{.}} }</style>", "\u2028", "<style>p { color: \u2028 }</style>"},
    {"css value", "<style>p { color: {{.}} }</style>", "{{", "<style>p { color: ZgotmplZ }</style>"},
    {"style attr", "<p style=\"color: {{.}}\">", "<script>alert(1)</script>", "<p style=\"color: ZgotmplZ\">"},
    {"style attr", "<p style=\"color: {{.}}\">", "\"><img src=x onerror=alert(1)>", "<p style=\"color: ZgotmplZ\">"},
    {"style attr", "<p style=\"color: {{.}}\">", "javascript:alert(1)", "<p style=\"color: ZgotmplZ\">"},
    {"style attr", "<p style=\"color: {{.}}\">", "' onmouseover='x", "<p style=\"color: ZgotmplZ\">"},
    {"style attr", "<p style=\"color: {{.}}\">", "</script><script>", "<p style=\"color: ZgotmplZ\">"},
    {"style attr", "<p style=\"color: {{.}}\">", "\u2028", "<p style=\"color: \u2028\">"},
    {"style attr", "<p style=\"color: {{.}}\">", "{{", "<p style=\"color: ZgotmplZ\">"},
    {"css string", "<style>p { font-family: \"{{.}}\" }</style>", "<script>alert(1)</script>",
     "<style>p { font-family: \"\\3cscript\\3e alert\\28 1\\29\\3c\\2fscript\\3e \" }</style>"},
    {"css string", "<style>p { font-family: \"{{.}}\" }</style>", "\"><img src=x onerror=alert(1)>",
     "<style>p { font-family: \"\\22\\3e\\3cimg src=x onerror=alert\\28 1\\29\\3e \" }</style>"},
    {"css string", "<style>p { font-family: \"{{.}}\" }</style>", "javascript:alert(1)",
     "<style>p { font-family: \"#ZgotmplZ\" }</style>"},
    {"css string", "<style>p { font-family: \"{{.}}\" }</style>", "' onmouseover='x",
     "<style>p { font-family: \"\\27  onmouseover=\\27x\" }</style>"},
    {"css string", "<style>p { font-family: \"{{.}}\" }</style>", "</script><script>",
     "<style>p { font-family: \"\\3c\\2fscript\\3e\\3cscript\\3e \" }</style>"},
    {"css string", "<style>p { font-family: \"{{.}}\" }</style>", "\u2028",
     "<style>p { font-family: \"\u2028\" }</style>"},
    {"css string", "<style>p { font-family: \"{{.}}\" }</style>", "{{",
     "<style>p { font-family: \"\\7b\\7b \" }</style>"},
};

// The output is compared byte for byte, so a change to an equivalent spelling, such as &quot; for
// &#34;, fails here as well.
TEST(EscapeTest, HostileValuesInEveryContext) {
    for (const auto& c : HostileCases) {
        // The value goes in as a plain string, which gets no trust in any context. A failing row
        // doesn't stop the loop, so one run reports every row that differs.
        EXPECT_EQ(render(c.text, Value(c.value)), c.expected) << c.context << " with " << c.value;
    }
}

// One row for each context the escaping pass tells apart (HTML text, special elements, tags and
// attribute values, URLs and their parts, JavaScript values, strings and comments, CSS values,
// strings, urls and comments), with a value holding every byte that matters somewhere: what
// comes out shows which escapers the context chose, or why the action is refused.
constexpr const char* EveryByte = "x'\"<y> /a?b=c&d";

// There is no value field: the rows share EveryByte, so a difference between two outputs comes
// from the template text alone.
struct ContextCase {
    const char* context;
    const char* text;
    // Where an action is refused, this holds the error with the "EXEC: " prefix that render()
    // adds.
    const char* expected;
};

// Read the rows against each other. An unquoted attribute also encodes the space and "=", as &#32;
// and &#61;, because either could end or confuse the value. A URL path keeps "/", "?", "=" and
// "&", while a query turns them into %2f, %3f, %3d and %26. Inside an HTML attribute a kept "&"
// becomes &amp; afterwards, but in a style element it stays bare. The raw strings use the "~"
// delimiter because some outputs contain a parenthesis followed by a quote, which would end a
// plain raw string.
const ContextCase ContextCases[] = {
    // HTML text and the elements whose content is not markup.
    {"text", "<p>{{.}}</p>", R"~(<p>x&#39;&#34;&lt;y&gt; /a?b=c&amp;d</p>)~"},
    {"rcdata textarea", "<textarea>{{.}}</textarea>", R"~(<textarea>x&#39;&#34;&lt;y&gt; /a?b=c&amp;d</textarea>)~"},
    {"rcdata title", "<title>{{.}}</title>", R"~(<title>x&#39;&#34;&lt;y&gt; /a?b=c&amp;d</title>)~"},
    {"text after script", "<script>var a = 1;</SCRIPT ><p>{{.}}</p>",
     R"~(<script>var a = 1;</SCRIPT ><p>x&#39;&#34;&lt;y&gt; /a?b=c&amp;d</p>)~"},
    {"text after style", "<style>p{}</style><p>{{.}}</p>",
     R"~(<style>p{}</style><p>x&#39;&#34;&lt;y&gt; /a?b=c&amp;d</p>)~"},
    {"html comment", "<!-- {{.}} -->", "EXEC: html/template:t.html:1: {{.}} appears inside a comment"},
    // Tags and attributes.
    {"tag name", "<{{.}}>", "EXEC: html/template:t.html:1: {{.}} appears in a tag name"},
    {"attr name", "<input {{.}}=1>", "EXEC: html/template:t.html:1: {{.}} appears in an attribute name"},
    {"after attr name", "<input checked {{.}}>", "EXEC: html/template:t.html:1: {{.}} appears in an attribute name"},
    {"attr double-quoted", "<p title=\"{{.}}\">", R"~(<p title="x&#39;&#34;&lt;y&gt; /a?b=c&amp;d">)~"},
    {"attr single-quoted", "<p title='{{.}}'>", R"~(<p title='x&#39;&#34;&lt;y&gt; /a?b=c&amp;d'>)~"},
    {"attr unquoted", "<p title=x{{.}}>", R"~(<p title=xx&#39;&#34;&lt;y&gt;&#32;/a?b&#61;c&amp;d>)~"},
    {"before value", "<p title={{.}}>", R"~(<p title=x&#39;&#34;&lt;y&gt;&#32;/a?b&#61;c&amp;d>)~"},
    // URLs: the filter at the start, the normalizer before the query, the escaper after it.
    {"url start", "<a href=\"{{.}}\">", R"~(<a href="x%27%22%3cy%3e%20/a?b=c&amp;d">)~"},
    {"url before value", "<a href={{.}}>", R"~(<a href=x%27%22%3cy%3e%20/a?b&#61;c&amp;d>)~"},
    {"url path", "<a href=\"/p/{{.}}\">", R"~(<a href="/p/x%27%22%3cy%3e%20/a?b=c&amp;d">)~"},
    {"url query", "<a href=\"/p?q={{.}}\">", R"~(<a href="/p?q=x%27%22%3cy%3e%20%2fa%3fb%3dc%26d">)~"},
    {"url fragment", "<a href=\"/p#{{.}}\">", R"~(<a href="/p#x%27%22%3cy%3e%20%2fa%3fb%3dc%26d">)~"},
    {"url ambiguous", "<a href=\"/p{{if .}}?q=1{{end}}{{.}}\">",
     "EXEC: html/template:t.html:1: {{.}} appears in an ambiguous context within a URL"},
    {"url attr src", "<img src=\"{{.}}\">", R"~(<img src="x%27%22%3cy%3e%20/a?b=c&amp;d">)~"},
    {"url attr action", "<form action=\"{{.}}\">", R"~(<form action="x%27%22%3cy%3e%20/a?b=c&amp;d">)~"},
    {"url attr data-", "<p data-href=\"{{.}}\">", R"~(<p data-href="x%27%22%3cy%3e%20/a?b=c&amp;d">)~"},
    {"url attr named uri", "<p myuri=\"{{.}}\">", R"~(<p myuri="x%27%22%3cy%3e%20/a?b=c&amp;d">)~"},
    {"url attr xmlns", "<svg xmlns:xlink=\"{{.}}\">", R"~(<svg xmlns:xlink="x%27%22%3cy%3e%20/a?b=c&amp;d">)~"},
    {"url attr srcset", "<img srcset=\"{{.}}\">", R"~(<img srcset="x%27%22%3cy%3e%20/a?b=c&amp;d">)~"},
    // JavaScript in script elements and event attributes.
    {"js value", "<script>var v = {{.}};</script>", R"~(<script>var v = "x'\"\u003cy\u003e /a?b=c\u0026d";</script>)~"},
    {"js value then division", "<script>var v = {{.}} / 2;</script>",
     R"~(<script>var v = "x'\"\u003cy\u003e /a?b=c\u0026d" / 2;</script>)~"},
    {"js double-quoted string", "<script>var v = \"{{.}}\";</script>",
     R"~(<script>var v = "x\u0027\u0022\u003cy\u003e \/a?b=c\u0026d";</script>)~"},
    {"js single-quoted string", "<script>var v = '{{.}}';</script>",
     R"~(<script>var v = 'x\u0027\u0022\u003cy\u003e \/a?b=c\u0026d';</script>)~"},
    {"js template literal", "<script>var v = `{{.}}`;</script>",
     "EXEC: html/template:t.html:1: {{.}} appears in a JS template literal"},
    {"js regexp", "<script>var v = /{{.}}/;</script>",
     "EXEC: html/template:t.html:1: {{.}} appears in a JS regular expression"},
    {"js ambiguous slash", "<script>{{if .}}var x = 1{{end}}/ 2</script>",
     R"~(EXEC: html/template:t.html:1: '/' could start a division or regexp: "/ 2")~"},
    {"js block comment", "<script>/* {{.}} */</script>",
     "EXEC: html/template:t.html:1: {{.}} appears inside a comment"},
    {"js line comment", "<script>// {{.}}\n</script>", "EXEC: html/template:t.html:1: {{.}} appears inside a comment"},
    {"js event attr", "<b onclick=\"f({{.}})\">",
     R"~(<b onclick="f(&#34;x&#39;\&#34;\u003cy\u003e /a?b=c\u0026d&#34;)">)~"},
    {"js event attr string", "<b onclick='f(\"{{.}}\")'>",
     R"~(<b onclick='f("x\u0027\u0022\u003cy\u003e \/a?b=c\u0026d")'>)~"},
    // CSS in style elements and attributes.
    {"css value", "<style>p { color: {{.}} }</style>", "<style>p { color: ZgotmplZ }</style>"},
    {"css style attr", "<p style=\"color: {{.}}\">", "<p style=\"color: ZgotmplZ\">"},
    {"css double-quoted string", "<style>p { font-family: \"{{.}}\" }</style>",
     R"~(<style>p { font-family: "x\27\22\3cy\3e  \2f a?b=c\26 d" }</style>)~"},
    {"css single-quoted string", "<style>p { font-family: '{{.}}' }</style>",
     R"~(<style>p { font-family: 'x\27\22\3cy\3e  \2f a?b=c\26 d' }</style>)~"},
    {"css double-quoted url", "<style>p { background: url(\"{{.}}\") }</style>",
     R"~(<style>p { background: url("x%27%22%3cy%3e%20/a?b=c&d") }</style>)~"},
    {"css single-quoted url", "<style>p { background: url('{{.}}') }</style>",
     R"~(<style>p { background: url('x%27%22%3cy%3e%20/a?b=c&d') }</style>)~"},
    {"css unquoted url", "<style>p { background: url({{.}}) }</style>",
     R"~(<style>p { background: url(x%27%22%3cy%3e%20/a?b=c&d) }</style>)~"},
    {"css url query", "<style>p { background: url(/i?q={{.}}) }</style>",
     R"~(<style>p { background: url(/i?q=x%27%22%3cy%3e%20%2fa%3fb%3dc%26d) }</style>)~"},
    {"css block comment", "<style>/* {{.}} */</style>", "EXEC: html/template:t.html:1: {{.}} appears inside a comment"},
    {"css line comment", "<style>// {{.}}\n</style>", "EXEC: html/template:t.html:1: {{.}} appears inside a comment"},
};

// Two refusals depend on branches rather than on the place itself. In "/p{{if .}}?q=1{{end}}{{.}}"
// the last action is in the query or in the path depending on the condition, so no single escaper
// fits. In the slash row, "/" divides after "var x = 1" but would begin a regular expression when
// the branch is skipped.
TEST(EscapeTest, EveryContextChoosesItsEscapers) {
    // The "js event attr" row shows the order of the layers: the JavaScript escaper turns the
    // quote into \" first, then the HTML escaper turns that quote into &#34;, giving \&#34;. The
    // browser undoes them in the opposite order.
    for (const auto& c : ContextCases) EXPECT_EQ(render(c.text, Value(EveryByte)), c.expected) << c.context;
}

// A NUL byte is not one of the bytes that end an unquoted CSS url(...): the action after it is
// still inside the URL, so it is percent-encoded rather than judged as a CSS value.
TEST(EscapeTest, NulByteDoesNotEndUnquotedCssUrl) {
    // The length is passed because the text has a NUL at index 29, where a constructor taking a
    // plain literal would stop. 46 counts that byte, so an edit to the template has to adjust the
    // number.
    const std::string text("<style>p { background: url(/i\0{{.}}) }</style>", 46);
    // The ")" in the value becomes %29, so it can't close the url(...). The expected text is three
    // bytes longer than the template, since the five bytes of the action become the eight of
    // "x%29%20y".
    EXPECT_EQ(render(text, Value("x) y")), std::string("<style>p { background: url(/i\0x%29%20y) }</style>", 49));
    // A space does end the URL. The action after it is then judged as a CSS value, and the same
    // input is replaced as a whole instead of being encoded.
    EXPECT_EQ(render("<style>p { background: url(/i {{.}}) }</style>", Value("x) y")),
              "<style>p { background: url(/i ZgotmplZ) }</style>");
}

// The value is a Value rather than a string here, because these tests are about the kind of the
// data as well as its content.
struct ValueCase {
    const char* text;
    Value value;
    const char* expected;
};

TEST(EscapeTest, TrustedHtmlPassesOnlyInText) {
    // Trusted markup is written as it stands in element text alone. In a title or an attribute it
    // is escaped like a string, since tags mean nothing there. In a URL the scheme is still
    // checked, because being trusted as HTML says nothing about being a good link, and in a script
    // it becomes a string literal.
    const ValueCase cases[] = {
        {"<p>{{.}}</p>", Value::html("<svg><path d=\"M1\"/></svg>"), "<p><svg><path d=\"M1\"/></svg></p>"},
        {"<title>{{.}}</title>", Value::html("<b>x</b>"), "<title>&lt;b&gt;x&lt;/b&gt;</title>"},
        {"<p title=\"{{.}}\">", Value::html("<b>\"x\"</b>"), "<p title=\"&lt;b&gt;&#34;x&#34;&lt;/b&gt;\">"},
        {"<a href=\"{{.}}\">", Value::html("javascript:x"), "<a href=\"#ZgotmplZ\">"},
        {"<script>f({{.}})</script>", Value::html("<b>"), "<script>f(\"\\u003cb\\u003e\")</script>"},
    };
    for (const auto& c : cases) EXPECT_EQ(render(c.text, c.value), c.expected) << c.text;
}

TEST(EscapeTest, NonStringValues) {
    const ValueCase cases[] = {
        {"<script>var _pollInterval = {{.}};</script>", Value(30), "<script>var _pollInterval =  30 ;</script>"},
        {"<script>var a = {{.}};</script>", Value(true), "<script>var a =  true ;</script>"},
        {"<script>var a = {{.}};</script>", Value(), "<script>var a =  null ;</script>"},
        {"<script>var a = {{.}};</script>", Value::list({Value("a"), Value(1)}), "<script>var a = [\"a\",1];</script>"},
        {"<script>var a = {{.}};</script>", Value::map({{"k", Value("</script>")}}),
         "<script>var a = {\"k\":\"\\u003c/script\\u003e\"};</script>"},
        {"<p>{{.}}</p>", Value(), "<p></p>"},
        {"<p>{{.}}</p>", Value(2.5), "<p>2.5</p>"},
        {"<p title={{.}}>", Value(""), "<p title=ZgotmplZ>"},
        {"<a href=\"/decisions?page={{.}}&amp;type=ban\">", Value(3), "<a href=\"/decisions?page=3&amp;type=ban\">"},
        {"<p>{{.}}</p>", Value("a\0b"), "<p>a</p>"},
    };
    for (const auto& c : cases) EXPECT_EQ(render(c.text, c.value), c.expected) << c.text;
    // Here the length is given, so the NUL does reach the escaper and comes out as U+FFFD, the
    // three bytes EF BF BD. The expected literal is split before "b" because a hex escape takes in
    // as many hex digits as follow, and "b" is one.
    EXPECT_EQ(render("<p>{{.}}</p>", Value(std::string("a\0b", 3))),
              "<p>a\xEF\xBF\xBD"
              "b</p>");
    // Other control characters show as their pictures in text and attributes; tab, line feed and
    // carriage return stay the white space they are.
    Value controls("\x1b[31mred\x07\x7f\v\t\n\r");
    // The picture of a control character is its code plus 0x2400: 0x1b gives U+241B and 0x07 gives
    // U+2407. DEL, 0x7f, lies outside that range and has its own picture, U+2421.
    EXPECT_EQ(render("<p>{{.}}</p>", controls), "<p>\u241b[31mred\u2407\u2421\u240b\t\n\r</p>");
    EXPECT_EQ(render("<p title=\"{{.}}\">", controls), "<p title=\"\u241b[31mred\u2407\u2421\u240b\t\n\r\">");
    // Without quotes, white space would end the value, so tab, line feed and carriage return have
    // to become references here, although they stay as they are in the quoted attribute above.
    EXPECT_EQ(render("<p title={{.}}>", controls), "<p title=\u241b[31mred\u2407\u2421\u240b&#9;&#10;&#13;>");
    // The content of a textarea goes through a different escaper from ordinary text, so the
    // replacement is checked there as well.
    EXPECT_EQ(render("<textarea>{{.}}</textarea>", Value("\x1b")), "<textarea>\u241b</textarea>");
}

TEST(EscapeTest, UrlQueryAndAttributes) {
    Value data = Value::record({{"Page", Value(2)}, {"Type", Value("ban&x=1")}, {"Name", Value("a b")}});
    // The "&" and "=" of the value are encoded, so "ban&x=1" stays one value of type and can't add
    // a parameter x. The "&" written in the template itself is left as it is.
    EXPECT_EQ(render("<a href=\"/decisions?page={{.Page}}&type={{.Type}}\">", data),
              "<a href=\"/decisions?page=2&type=ban%26x%3d1\">");
    EXPECT_EQ(render("<a href='/x/{{.Name}}'>", data), "<a href='/x/a%20b'>");
    // The space is percent-encoded by the URL escaper before the HTML escaper for unquoted values
    // sees it, so %20 comes out rather than &#32;.
    EXPECT_EQ(render("<img src={{.Name}}>", data), "<img src=a%20b>");
    // The attribute isn't a standard one, but its name marks it as a URL, so the scheme filter
    // applies. Script code often copies such attributes into real links.
    EXPECT_EQ(render("<a data-url=\"{{.}}\">", Value("javascript:x")), "<a data-url=\"#ZgotmplZ\">");
    // The scheme is matched without regard to case. A valid escape such as %41 is kept and not
    // encoded twice, while the "%" of "%zz" starts no escape and becomes %25.
    EXPECT_EQ(render("<a href=\"{{.}}\">", Value("HTTPS://x.test/%41%zz")), "<a href=\"HTTPS://x.test/%41%25zz\">");
    EXPECT_EQ(render("<a href=\"{{.}}\">", Value("mailto:a@b.c")), "<a href=\"mailto:a@b.c\">");
    // Browsers strip leading blanks from a URL, so a space in front must not hide the scheme from
    // the filter.
    EXPECT_EQ(render("<a href=\"{{.}}\">", Value(" javascript:x")), "<a href=\"#ZgotmplZ\">");
    EXPECT_EQ(render("<button onclick=\"return confirm('Delete {{.}}?')\">", Value("x');alert('1")),
              "<button onclick=\"return confirm('Delete x\\u0027);alert(\\u00271?')\">");
    // Outside a string the JavaScript escaper supplies the quotes itself. The value "x" with its
    // own quotes becomes "\"x\"", and then each quote in it is written as &#34; for the attribute.
    EXPECT_EQ(render("<button onclick=\"f({{.}})\">", Value("\"x\"")),
              "<button onclick=\"f(&#34;\\&#34;x\\&#34;&#34;)\">");
    // A plain number passes the CSS filter, and the "%" of the template follows it directly, with
    // no space put between as there would be in a script.
    EXPECT_EQ(render("<p style=\"width: {{.}}%\">", Value(40)), "<p style=\"width: 40%\">");
    // A url(...) inside a style attribute is treated as a URL although the attribute holds CSS, so
    // its scheme is checked too.
    EXPECT_EQ(render("<p style=\"background: url('{{.}}')\">", Value("javascript:x")),
              "<p style=\"background: url('#ZgotmplZ')\">");
    // An HTML comment in the template is left out of the output, and the text on either side of it
    // closes up.
    EXPECT_EQ(render("<p>{{.}}</p><!-- gone -->x", Value("a")), "<p>a</p>x");
    // A "<" that doesn't begin a tag is written as &lt; even though it is in the template's own
    // text, and the action after it is still in ordinary text.
    EXPECT_EQ(render("a < b {{.}}", Value("c")), "a &lt; b c");
}

TEST(EscapeTest, ExplicitEscapersAreNotDoubled) {
    // The template calls the escaper that the context would have added. It has to run once: a
    // second pass would turn &lt; into &amp;lt;.
    EXPECT_EQ(render("<p>{{. | html}}</p>", Value("<a>")), "<p>&lt;a&gt;</p>");
    // A space becomes %20 and not "+", and the value isn't encoded again, which would have given
    // %2520.
    EXPECT_EQ(render("<a href=\"/?q={{. | urlquery}}\">", Value("a b&")), "<a href=\"/?q=a%20b%26\">");
    // The escaper called with its arguments as the whole action escapes them once too.
    EXPECT_EQ(render("<p>{{html . \"&\"}}</p>", Value("<a>")), "<p>&lt;a&gt;&amp;</p>");
    // The explicit escaper treats trusted markup as plain text, and the attribute's own escaping
    // then leaves the result alone.
    EXPECT_EQ(render("<p title=\"{{html .}}\">", Value::html("<b>")), "<p title=\"&lt;b&gt;\">");
    EXPECT_EQ(render("<a href=\"/?q={{urlquery .}}\">", Value("a b&")), "<a href=\"/?q=a%20b%26\">");
    EXPECT_EQ(render("<script>var s = {{html .}};</script>", Value("<")), "<script>var s = \"\\u0026lt;\";</script>");
    EXPECT_EQ(render("<p>{{js .}}</p>", Value("'<")), "<p>\\&#39;\\u003C</p>");
}

struct ErrorCase {
    const char* text;
    // Kept without the "EXEC: " prefix, which the loop adds; parsing succeeds for each of these
    // texts and the error comes from execute().
    const char* error;
};

TEST(EscapeTest, UnsafeOrAmbiguousPlacesFailBeforeExecution) {
    // Branches have to end where they can be joined: an "if" without "else" is compared with the
    // text state it started from. A range body is also checked as if it ran twice. The second pass
    // over "<p title=" starts inside the open value, so its quote closes that value and the pass
    // ends in the tag instead. A page that ends inside an attribute gets no line number, because
    // no single action is to blame.
    const ErrorCase cases[] = {
        {"<{{.}}>", "html/template:t.html:1: {{.}} appears in a tag name"},
        {"<a {{.}}>", "html/template:t.html:1: {{.}} appears in an attribute name"},
        {"<a x{{.}}=1>", "html/template:t.html:1: {{.}} appears in an attribute name"},
        {"<!-- {{.}} -->", "html/template:t.html:1: {{.}} appears inside a comment"},
        {"<script>/* {{.}} */</script>", "html/template:t.html:1: {{.}} appears inside a comment"},
        {"<script>var a = `{{.}}`;</script>", "html/template:t.html:1: {{.}} appears in a JS template literal"},
        {"<script>var a = /{{.}}/;</script>", "html/template:t.html:1: {{.}} appears in a JS regular expression"},
        {"{{if .}}<a href=\"{{end}}x",
         "html/template:t.html:1: {{if}} branches end in different contexts: {stateURL delimDoubleQuote urlPartNone "
         "jsCtxRegexp attrURL elementNone}, {stateText delimNone urlPartNone jsCtxRegexp attrNone elementNone}"},
        {"<a href=\"/x{{if .}}?a={{end}}{{.}}\">",
         "html/template:t.html:1: {{.}} appears in an ambiguous context within a URL"},
        {"{{range .}}<p title=\"{{end}}",
         "html/template:t.html:1: on range loop re-entry: {{range}} branches end in different contexts: {stateAttr "
         "delimDoubleQuote urlPartNone jsCtxRegexp attrNone elementNone}, {stateTag delimNone urlPartNone jsCtxRegexp "
         "attrNone elementNone}"},
        {"<a title=\"x",
         "html/template:t.html: ends in a non-text context: {stateAttr delimDoubleQuote urlPartNone "
         "jsCtxRegexp attrNone elementNone}"},
        {"<a title=x=y>", "html/template:t.html:1: \"=\" in unquoted attr: \"x=y\""},
        {"{{template \"nope\"}}", "html/template:t.html:1: no such template \"nope\""},
        // A template whose text closes the attribute it is called from.
        {"{{define \"q\"}}x'{{end}}<p title='{{template \"q\"}}'>",
         "html/template:t.html:1: \"'\" in attribute name: \"'>\""},
    };
    // The value is harmless on purpose: the refusal depends on where the action stands, not on
    // what the data holds.
    for (const auto& c : cases) EXPECT_EQ(render(c.text, Value("v")), std::string("EXEC: ") + c.error) << c.text;
}

TEST(EscapeTest, CalleeIsEscapedInEachCallingContext) {
    // One definition is called from text, from a URL query and from a JavaScript string. Its
    // action can't be rewritten once for all callers; each context needs its own escapers.
    std::string text =
        "{{define \"v\"}}{{.}}{{end}}<p>{{template \"v\" .}}</p><a href=\"/?q={{template \"v\" .}}\">"
        "<script>var s = '{{template \"v\" .}}';</script>";
    EXPECT_EQ(render(text, Value("<'&>")),
              "<p>&lt;&#39;&amp;&gt;</p><a href=\"/?q=%3c%27%26%3e\"><script>var s = "
              "'\\u003c\\u0027\\u0026\\u003e';</script>");
}

TEST(EscapeTest, EscapingRunsOnceAndIsStable) {
    Set set("t.html");
    ASSERT_TRUE(set.parse("t.html", "<a href=\"{{.}}\">{{.}}</a>").ok());
    // Finalizing explicitly means that the executions below start from a set already escaped, so
    // they must use that result as it is.
    ASSERT_TRUE(set.finalize().ok());
    // The one value stands in a URL and in text, so each round uses both kinds of escapers. The
    // output string is new in each round, so every execution is compared by itself.
    for (int i = 0; i < 3; ++i) {
        std::string out;
        ASSERT_TRUE(set.execute(out, Value("x y")).ok());
        EXPECT_EQ(out, "<a href=\"x%20y\">x y</a>");
    }
    // A set that has been finalized refuses another template, even under a new name. Escaping
    // depends on the whole set, and a late template would not have been through it.
    EXPECT_FALSE(set.parse("other.html", "x").ok());
}

}  // namespace
}  // namespace palisor::tmpl
