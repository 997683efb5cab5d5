/*
 * Finds declarations and imports by running regular expressions over source text line by line, and
 * reuses the results for file summaries and for cutting out one declaration's source. In
 * extract(), the language name picks a symbol table and an import list, a shared LineFilter marks
 * the expressions worth trying on a line, and capturing matches supply name, kind and export flag.
 * extract_symbol_source() runs extract() again and grows a line range around the hit, so extract()
 * and split_lines() must number lines alike. Symbol lists also convert to JSON and back, through a
 * Json tree or straight from text.
 */
#include "workspace/symbols.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace bv::symbols {

namespace {

constexpr const char* kSymbolFatal = "static symbol pattern";
constexpr const char* kImportFatal = "static import pattern";

// Roles of the capture groups for the expression at the same index. An export_group of 0 says that
// no group marks an export; group 0 is the whole match, so the number is free for that use.
struct Meta {
  std::string_view kind;
  int name_group;
  int export_group;
};

// A symbol table: the expressions (compiled together on first use) and their roles.
struct Table {
  // A reference, so the pattern table must outlive this one. `meta` needs one entry per expression
  // in the same order, because extract() indexes both with the same number.
  const regex::PatternTable& expressions;
  std::vector<Meta> meta;
};

// Group 1 is the visibility and group 2 the name; the impl expression has an empty group 1 to keep
// that numbering. `impl Display for Point {` yields "Point", since the optional part takes
// everything through "for". `mod` needs an opening brace here, while `mod name;` is left to
// kRustImports.
const regex::PatternTable kRustExpr{
    kSymbolFatal,
    {
        R"re(^\s*(pub(?:\([^)]*\))?\s+)?(?:const\s+)?(?:async\s+)?(?:unsafe\s+)?(?:extern\s+\S+\s+)?fn\s+([A-Za-z_]\w*))re",
        R"re(^\s*(pub(?:\([^)]*\))?\s+)?struct\s+([A-Za-z_]\w*))re",
        R"re(^\s*(pub(?:\([^)]*\))?\s+)?enum\s+([A-Za-z_]\w*))re",
        R"re(^\s*(pub(?:\([^)]*\))?\s+)?(?:unsafe\s+)?trait\s+([A-Za-z_]\w*))re",
        R"re(^\s*(pub(?:\([^)]*\))?\s+)?type\s+([A-Za-z_]\w*))re",
        R"re(^\s*(pub(?:\([^)]*\))?\s+)?mod\s+([A-Za-z_]\w*)\s*\{)re",
        R"re(^\s*(pub(?:\([^)]*\))?\s+)?(?:const|static)\s+([A-Z_][A-Z0-9_]*)\s*:)re",
        R"re(^\s*()impl(?:<[^>]*>)?\s+(?:[\w:<>, ]+\s+for\s+)?([A-Za-z_]\w*))re",
    }};

// The column decides the kind: a `def` at the start of a line is a function, an indented one a
// method. The method expression has no empty leading group, so its name is group 1 instead of 2.
const regex::PatternTable kPythonExpr{
    kSymbolFatal,
    {
        R"re(^()(?:async\s+)?def\s+([A-Za-z_]\w*))re",
        R"re(^()class\s+([A-Za-z_]\w*))re",
        R"re(^\s+(?:async\s+)?def\s+([A-Za-z_]\w*))re",
    }};

// The receiver is optional and not captured, so `func (s *Server) Run()` yields "Run" with the
// kind "function".
const regex::PatternTable kGoExpr{
    kSymbolFatal,
    {
        R"re(^func\s+(?:\([^)]*\)\s*)?([A-Za-z_]\w*))re",
        R"re(^type\s+([A-Za-z_]\w*)\s+(?:struct|interface))re",
    }};

// Order matters, as extract() keeps the first expression that gives a name. `export const add =
// (a) => a` matches both the arrow expression and the later const one, and must reach the arrow
// one first to count as a function. A plain constant needs `export` to be listed. The method
// expression is the loosest, so it comes last and demands two leading whitespace characters and a
// line ending in an opening brace.
const regex::PatternTable kScriptExpr{
    kSymbolFatal,
    {
        R"re(^\s*(export\s+)?(?:default\s+)?(?:async\s+)?function\*?\s+([A-Za-z_$][\w$]*))re",
        R"re(^\s*(export\s+)?(?:default\s+)?(?:abstract\s+)?class\s+([A-Za-z_$][\w$]*))re",
        R"re(^\s*(export\s+)?(?:declare\s+)?interface\s+([A-Za-z_$][\w$]*))re",
        R"re(^\s*(export\s+)?(?:declare\s+)?type\s+([A-Za-z_$][\w$]*)\s*(?:<[^=]*>)?\s*=)re",
        R"re(^\s*(export\s+)?(?:const\s+|declare\s+)?enum\s+([A-Za-z_$][\w$]*))re",
        R"re(^\s*(export\s+)?(?:const|let|var)\s+([A-Za-z_$][\w$]*)\s*(?::[^=]+)?=\s*(?:async\s*)?(?:\([^)]*\)|[A-Za-z_$][\w$]*)\s*(?::[^=]+)?=>)re",
        R"re(^\s*(export\s+)(?:const|let|var)\s+([A-Za-z_$][\w$]*))re",
        R"re(^\s{2,}(?:public\s+|private\s+|protected\s+|static\s+|readonly\s+|override\s+|async\s+)*([A-Za-z_$][\w$]*)\s*(?:<[^>]*>)?\([^)]*\)\s*(?::\s*[^={;]+)?\{\s*$)re",
    }};

// Group 1 holds the keyword, not an export mark. All three keywords are reported with the single
// kind "model" from kSchema.
const regex::PatternTable kSchemaExpr{
    kSymbolFatal,
    {
        R"re(^\s*(model|enum|type)\s+([A-Za-z_]\w*)\s*\{)re",
    }};

const regex::PatternTable kDeclarationExpr{
    kSymbolFatal,
    {
        R"re(^\s*(?:public\s+|private\s+|internal\s+|open\s+|final\s+|static\s+|export\s+)*(?:func|fun|class|struct|interface|enum|protocol|object)\s+([A-Za-z_]\w*))re",
    }};

// The `use` capture stops at a semicolon or brace, so `use std::{fmt, io};` gives "std::". In all
// the import lists group 1 is the target, which extract() relies on.
const regex::PatternTable kRustImports{
    kImportFatal,
    {
        R"re(^\s*(?:pub\s+)?use\s+([^;{]+))re",
        R"re(^\s*(?:pub(?:\([^)]*\))?\s+)?mod\s+([A-Za-z_]\w*)\s*;)re",
    }};

const regex::PatternTable kPythonImports{
    kImportFatal,
    {
        R"re(^\s*from\s+([\w.]+)\s+import)re",
        R"re(^\s*import\s+([\w.]+))re",
    }};

// `import` is optional so that the same expression reads lines inside an import block. By itself
// it would also accept a lone string literal, so extract() tracks the block and switches matching
// off elsewhere.
const regex::PatternTable kGoImports{
    kImportFatal,
    {
        R"re(^\s*(?:import\s+)?(?:\w+\s+)?"([\w./-]+)"\s*$)re",
    }};

// The last two expressions are not anchored, so `require(...)` and `import(...)` are found
// anywhere in a line.
const regex::PatternTable kScriptImports{
    kImportFatal,
    {
        R"re(^\s*import\s+(?:type\s+)?[^'"]*?from\s+['"]([^'"]+)['"])re",
        R"re(^\s*import\s+['"]([^'"]+)['"])re",
        R"re(^\s*export\s+(?:\*|\{[^}]*\})\s+from\s+['"]([^'"]+)['"])re",
        R"re(require\(\s*['"]([^'"]+)['"]\s*\))re",
        R"re(import\(\s*['"]([^'"]+)['"]\s*\))re",
    }};

const Table kRust{kRustExpr,
                  {{"function", 2, 1},
                   {"struct", 2, 1},
                   {"enum", 2, 1},
                   {"trait", 2, 1},
                   {"type", 2, 1},
                   {"module", 2, 1},
                   {"const", 2, 1},
                   {"impl", 2, 0}}};
const Table kPython{kPythonExpr, {{"function", 2, 0}, {"class", 2, 0}, {"method", 1, 0}}};
const Table kGo{kGoExpr, {{"function", 1, 0}, {"type", 1, 0}}};
// The two "function" entries are the `function` keyword and the arrow form. The "const" expression
// requires its export group, so those symbols come out exported.
const Table kScript{kScriptExpr,
                    {{"function", 2, 1},
                     {"class", 2, 1},
                     {"interface", 2, 1},
                     {"type", 2, 1},
                     {"enum", 2, 1},
                     {"function", 2, 1},
                     {"const", 2, 1},
                     {"method", 1, 0}}};
const Table kSchema{kSchemaExpr, {{"model", 2, 0}}};
// With export group 0, exported_by_rule() returns false for all symbols found through this
// fallback table.
const Table kDeclaration{kDeclarationExpr, {{"declaration", 1, 0}}};

bool is_script(std::string_view language) {
  return language == "typescript" || language == "javascript" || language == "vue" || language == "svelte";
}

const Table& table_for(std::string_view language) {
  if (language == "rust") return kRust;
  if (language == "python") return kPython;
  if (language == "go") return kGo;
  if (is_script(language)) return kScript;
  if (language == "prisma") return kSchema;
  return kDeclaration;
}

// Callers hold a reference to the list, so the empty one needs static lifetime too.
const std::vector<regex::Regex>& no_imports() {
  static const std::vector<regex::Regex> empty;
  return empty;
}

// One pass over a line tells which of a language's symbol and import expressions can
// match it, so only those run the slower capturing match. Indexes below the symbol
// count are symbol expressions, the rest import expressions.
class LineFilter {
public:
  // The set numbers its expressions in the order they are added, so symbols must go in before
  // imports for scan() to split the indexes. If an expression is refused or compilation fails, the
  // set is dropped and filtering is lost, but no match is.
  LineFilter(const std::vector<regex::Regex>& symbol_expr, const std::vector<regex::Regex>& import_expr)
      : symbols_(symbol_expr.size()) {
    RE2::Options o;
    o.set_log_errors(false);
    o.set_max_mem(32 << 20);
    set_ = std::make_unique<RE2::Set>(o, RE2::UNANCHORED);
    for (const auto* list : {&symbol_expr, &import_expr}) {
      for (const auto& re : *list) {
        if (set_->Add(re.engine().pattern(), nullptr) < 0) {
          set_.reset();
          return;
        }
      }
    }
    // RE2 requires Compile() after the last Add() and before the first Match().
    if (!set_->Compile()) set_.reset();
  }

  // Fills `symbol_hits` and `import_hits` (one flag per expression). Without a usable
  // set every expression is marked, and each one then runs its own test.
  void scan(std::string_view line, std::vector<char>& symbol_hits, std::vector<char>& import_hits) const {
    const bool all = !set_;
    std::fill(symbol_hits.begin(), symbol_hits.end(), all);
    std::fill(import_hits.begin(), import_hits.end(), all);
    if (all) return;
    // The filter is shared between callers, so the result buffer belongs to the thread; keeping it
    // between lines avoids an allocation per line.
    thread_local std::vector<int> found;
    RE2::Set::ErrorInfo info{};
    // A false result covers both "nothing matched" and an error inside the set. Without the check
    // of `info`, a line that ran into an error would silently lose its symbols.
    if (!set_->Match(re2::StringPiece(line.data(), line.size()), &found, &info)) {
      // Out of memory or similar: let every expression run its own test.
      if (info.kind != RE2::Set::kNoError) {
        std::fill(symbol_hits.begin(), symbol_hits.end(), true);
        std::fill(import_hits.begin(), import_hits.end(), true);
      }
      return;
    }
    for (int i : found) {
      auto k = static_cast<std::size_t>(i);
      // For Rust there are 8 symbol expressions, so index 9 becomes import_hits[1], the `mod
      // name;` expression.
      if (k < symbols_) symbol_hits[k] = true;
      else import_hits[k - symbols_] = true;
    }
  }

private:
  std::size_t symbols_;
  std::unique_ptr<RE2::Set> set_;
};

const LineFilter& filter_for(std::string_view language) {
  static std::once_flag once[6];
  static std::unique_ptr<LineFilter> filters[6];
  // The slots must group languages exactly as table_for() and import_patterns() do, because the
  // first language to use a slot builds the filter for the others in it. The four script languages
  // share slot 3, and languages without a table of their own share slot 5.
  std::size_t slot = language == "rust" ? 0 : language == "python" ? 1 : language == "go" ? 2
                   : is_script(language) ? 3 : language == "prisma" ? 4 : 5;
  std::call_once(once[slot], [&] {
    filters[slot] = std::make_unique<LineFilter>(table_for(language).expressions.get(), import_patterns(language));
  });
  return *filters[slot];
}

// Words a method pattern can capture from control flow rather than a declaration.
bool is_method_keyword(std::string_view name) {
  // `  if (ready) {` has the shape of a method with the name "if". Constructors are left out by
  // the same list.
  static constexpr std::array<std::string_view, 11> kWords = {
      "if", "do", "for", "try", "else", "while", "catch", "switch", "return", "function", "constructor"};
  return std::find(kWords.begin(), kWords.end(), name) != kWords.end();
}

bool starts_uppercase(std::string_view name) {
  if (name.empty()) return false;
  auto chars = utf8::decode(utf8::take_chars(name, 1));
  return !chars.empty() && text::is_uppercase(chars[0]);
}

// Python and Go decide by the name itself: `_load` is not exported in Python, and `Load` is in Go
// but `load` is not. Elsewhere the export group must have taken part and be non-empty, so an
// absent `pub` or `export` gives false.
bool exported_by_rule(std::string_view language, const Meta& meta, const regex::Match& m, std::string_view name) {
  if (language == "python") return !name.starts_with('_');
  if (language == "go") return starts_uppercase(name);
  if (meta.export_group == 0) return false;
  return m.participated(static_cast<std::size_t>(meta.export_group)) &&
         !m.group(static_cast<std::size_t>(meta.export_group)).empty();
}

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes)
    if (s.starts_with(p)) return true;
  return false;
}

bool is_blank(std::string_view line) { return text::trim(line).empty(); }

}  // namespace

// These four keys are the ones that symbols_from_json() and SymbolReader require, so they have to
// change together.
Json to_json(const Symbol& s) {
  Json j = Json::object();
  j["name"] = s.name;
  j["kind"] = s.kind;
  j["line"] = s.line;
  j["exported"] = s.exported;
  return j;
}

Json to_json(const std::vector<Symbol>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(to_json(s));
  return out;
}

// All or nothing: one element with a missing or wrongly typed field rejects the whole list. Extra
// keys are ignored, and a negative or fractional line number fails the unsigned check.
std::optional<std::vector<Symbol>> symbols_from_json(const Json& j) {
  if (!j.is_array()) return std::nullopt;
  std::vector<Symbol> out;
  out.reserve(j.size());
  for (const auto& item : j) {
    if (!item.is_object()) return std::nullopt;
    auto name = item.find("name");
    auto kind = item.find("kind");
    auto line = item.find("line");
    auto exported = item.find("exported");
    if (name == item.end() || !name->is_string() || kind == item.end() || !kind->is_string() ||
        line == item.end() || !line->is_number_unsigned() || exported == item.end() || !exported->is_boolean())
      return std::nullopt;
    out.push_back(Symbol{name->get<std::string>(), kind->get<std::string>(), line->get<std::uint64_t>(),
                         exported->get<bool>()});
  }
  return out;
}

namespace {

// Events of nlohmann's SAX parser for an array of symbol objects.
class SymbolReader {
public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // Receives a symbol once its object has closed with all four fields. After a failed parse it may
  // hold the elements before the fault, so parse_symbols() returns it only on success.
  std::vector<Symbol> out;

  bool null() { return other_value(); }
  bool boolean(bool v) {
    // A value counts as a field only directly inside a symbol object (depth 2) and outside an
    // ignored value (skip 0). The fields set bits 1, 2, 4 and 8 in `seen_`.
    if (skip_ == 0 && depth_ == 2 && field_ == Field::Exported) {
      current_.exported = v;
      seen_ |= 8;
      return true;
    }
    return other_value();
  }
  // The parser reports negative integers here and others through number_unsigned(), so a negative
  // "line" is refused.
  bool number_integer(number_integer_t) { return other_value(); }
  bool number_unsigned(number_unsigned_t v) {
    if (skip_ == 0 && depth_ == 2 && field_ == Field::Line) {
      current_.line = v;
      seen_ |= 4;
      return true;
    }
    return other_value();
  }
  bool number_float(number_float_t, const string_t&) { return other_value(); }
  bool string(string_t& v) {
    if (skip_ == 0 && depth_ == 2 && field_ == Field::Name) {
      current_.name = std::move(v);
      seen_ |= 1;
      return true;
    }
    if (skip_ == 0 && depth_ == 2 && field_ == Field::Kind) {
      current_.kind = std::move(v);
      seen_ |= 2;
      return true;
    }
    return other_value();
  }
  bool binary(binary_t&) { return other_value(); }
  bool start_object(std::size_t) {
    // The comma expression counts one more level and accepts it. For `"extra": {"a": [1]}` skip_
    // goes 1, 2, then back to 1 and 0 as the array and the object close.
    if (skip_ > 0 || (depth_ == 2 && field_ == Field::Other)) return ++skip_, true;
    // A symbol object may stand only directly in the outer array. Returning false makes the parser
    // stop, which rejects an object at the top level or as the value of a known key.
    if (depth_ != 1) return false;
    depth_ = 2;
    current_ = Symbol{};
    seen_ = 0;
    return true;
  }
  bool key(string_t& k) {
    // Keys inside an ignored value must not touch `field_`; a nested "name" would otherwise look
    // like the symbol's own.
    if (skip_ > 0) return true;
    field_ = k == "name" ? Field::Name : k == "kind" ? Field::Kind : k == "line" ? Field::Line
           : k == "exported" ? Field::Exported : Field::Other;
    return true;
  }
  bool end_object() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    // 15 is 1 + 2 + 4 + 8, all fields present. A repeated key sets the same bit again and its
    // later value wins.
    if (seen_ != 15) return false;
    out.push_back(std::move(current_));
    depth_ = 1;
    return true;
  }
  bool start_array(std::size_t) {
    if (skip_ > 0 || (depth_ == 2 && field_ == Field::Other)) return ++skip_, true;
    // Only the outermost array is accepted, so an array directly inside it, or as the value of a
    // known key, fails.
    if (depth_ != 0) return false;
    depth_ = 1;
    return true;
  }
  bool end_array() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    depth_ = 0;
    return true;
  }
  // Returning false turns a syntax error into a false result from sax_parse() instead of an
  // exception.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
  enum class Field { Name, Kind, Line, Exported, Other };

  // A value of an ignored key is fine; anything else is the wrong shape.
  bool other_value() { return skip_ > 0 || (depth_ == 2 && field_ == Field::Other); }

  int depth_ = 0;  // 0 outside, 1 in the array, 2 in a symbol object
  int skip_ = 0;   // nesting inside the value of an ignored key
  Field field_ = Field::Other;
  unsigned seen_ = 0;
  Symbol current_;
};

}  // namespace

// Reads the symbols without building a Json tree. Both malformed text and the wrong shape give
// nullopt, while `[]` gives an empty list.
std::optional<std::vector<Symbol>> parse_symbols(std::string_view json_text) {
  SymbolReader reader;
  if (!Json::sax_parse(json_text, &reader)) return std::nullopt;
  return std::move(reader.out);
}

// Joins expressions and roles by index. The results point into the table's compiled list, which is
// not copied.
std::vector<Pattern> patterns(std::string_view language) {
  const Table& t = table_for(language);
  const auto& compiled = t.expressions.get();
  std::vector<Pattern> out;
  out.reserve(t.meta.size());
  for (std::size_t i = 0; i < t.meta.size(); ++i)
    out.push_back(Pattern{&compiled[i], t.meta[i].kind, t.meta[i].name_group, t.meta[i].export_group});
  return out;
}

const std::vector<regex::Regex>& import_patterns(std::string_view language) {
  if (language == "rust") return kRustImports.get();
  if (language == "python") return kPythonImports.get();
  if (language == "go") return kGoImports.get();
  if (is_script(language)) return kScriptImports.get();
  return no_imports();
}

// Takes the text after the last dot in lower case, so "src/App.TSX" gives "typescript". Without a
// dot the whole path is compared, and a dot in a directory name leaves an extension that matches
// nothing, as in "a.b/Makefile".
std::optional<std::string> language_for(std::string_view path) {
  std::string lower = text::to_lower(path);
  auto dot = lower.rfind('.');
  std::string_view ext = dot == std::string::npos ? std::string_view(lower) : std::string_view(lower).substr(dot + 1);
  struct Entry {
    std::string_view ext;
    std::string_view language;
  };
  static constexpr Entry kTable[] = {
      {"ts", "typescript"}, {"tsx", "typescript"}, {"mts", "typescript"}, {"cts", "typescript"},
      {"js", "javascript"}, {"jsx", "javascript"}, {"mjs", "javascript"}, {"cjs", "javascript"},
      {"rs", "rust"},       {"py", "python"},      {"go", "go"},          {"kt", "kotlin"},
      {"kts", "kotlin"},    {"java", "java"},      {"swift", "swift"},    {"cs", "csharp"},
      {"c", "c"},           {"h", "c"},            {"cc", "cpp"},         {"cpp", "cpp"},
      {"hpp", "cpp"},       {"rb", "ruby"},        {"php", "php"},        {"sh", "shell"},
      {"zsh", "shell"},     {"bash", "shell"},     {"md", "markdown"},    {"mdx", "markdown"},
      {"css", "css"},       {"scss", "css"},       {"sass", "css"},       {"less", "css"},
      {"htm", "html"},      {"html", "html"},      {"json", "json"},      {"toml", "toml"},
      {"yml", "yaml"},      {"yaml", "yaml"},      {"sql", "sql"},        {"prisma", "prisma"},
      {"vue", "vue"},       {"svelte", "svelte"},
  };
  for (const auto& e : kTable)
    if (e.ext == ext) return std::string(e.language);
  return std::nullopt;
}

// The lines are views into `text`, which must outlive them. A carriage return is dropped only
// before a newline, and a final newline adds no empty line: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Makes a single pass, taking at most one symbol but possibly several imports from a line. Names
// that lie beyond the line or symbol limit are not reported.
Extraction extract(std::string_view language, std::string_view text) {
  Extraction out;
  const Table& table = table_for(language);
  const auto& symbol_expr = table.expressions.get();
  const auto& import_expr = import_patterns(language);
  const LineFilter& filter = filter_for(language);
  std::vector<char> symbol_hits(symbol_expr.size());
  std::vector<char> import_hits(import_expr.size());
  const bool go = language == "go";
  bool in_import_block = false;
  std::unordered_set<std::string> seen_imports;

  std::size_t start = 0;
  std::uint64_t number = 0;
  while (start < text.size() && number < kMaxLines) {
    auto nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    ++number;
    // An overlong line is skipped after it has been counted, so the numbers of later lines stay
    // right.
    if (line.size() > kMaxLineBytes) continue;
    filter.scan(line, symbol_hits, import_hits);

    for (std::size_t i = 0; i < symbol_expr.size(); ++i) {
      const auto& re = symbol_expr[i];
      const Meta& meta = table.meta[i];
      if (!symbol_hits[i]) continue;
      // The filter only says that a match is possible; this match finds the groups.
      auto m = re.find(line);
      if (!m || !m->participated(static_cast<std::size_t>(meta.name_group))) continue;
      std::string_view name = m->group(static_cast<std::size_t>(meta.name_group));
      // A rejected keyword moves on to the next expression rather than ending the search on this
      // line.
      if (meta.kind == "method" && is_method_keyword(name)) continue;
      out.symbols.push_back(
          Symbol{std::string(name), std::string(meta.kind), number, exported_by_rule(language, meta, *m, name)});
      break;
    }

    bool match_imports = !import_expr.empty();
    // In Go a line is tried only inside an `import (` block or when it starts with "import ". The
    // opening and closing lines of the block carry no target and are left out.
    if (go) {
      std::string_view trimmed = text::trim(line);
      if (!in_import_block && trimmed.starts_with("import (")) {
        in_import_block = true;
        match_imports = false;
      } else if (in_import_block) {
        if (trimmed == ")") {
          in_import_block = false;
          match_imports = false;
        }
      } else if (!trimmed.starts_with("import ")) {
        match_imports = false;
      }
    }
    if (match_imports) {
      // There is no break here, so one line can add a target for each expression that matches,
      // such as a `require(...)` and an `import(...)`.
      for (std::size_t i = 0; i < import_expr.size(); ++i) {
        if (!import_hits[i]) continue;
        auto m = import_expr[i].find(line);
        if (!m || !m->participated(1)) continue;
        std::string_view target = text::trim(m->group(1));
        if (target.empty() || target.size() > kMaxImportBytes) continue;
        std::string owned(target);
        // Keeps the first appearance of a target, so imports stay in file order without
        // duplicates.
        if (!seen_imports.insert(owned).second) continue;
        out.imports.push_back(std::move(owned));
      }
    }
    // Checked after the imports, so the line that reaches the symbol limit still contributes its
    // own.
    if (out.symbols.size() >= kMaxSymbols) break;
  }
  if (out.imports.size() > kMaxImports) out.imports.resize(kMaxImports);
  return out;
}

// Builds a short text description with path and language first. The purpose, exports and
// dependencies are added only when there is something to put in them.
std::string summarize(std::string_view path, std::string_view language, std::string_view text,
                      const std::vector<Symbol>& symbols, const std::vector<std::string>& imports) {
  std::string out = "FILE: ";
  out += path;
  out += "\nLANGUAGE: ";
  out += language;

  auto lines = split_lines(text);
  const std::size_t look = std::min<std::size_t>(lines.size(), 30);
  for (std::size_t i = 0; i < look; ++i) {
    std::string_view line = text::trim(lines[i]);
    if (line.empty()) continue;
    std::size_t marker = 0;
    // Longer markers are tested before their prefixes; if "//" came first, "/// Parses input"
    // would keep a stray slash.
    if (line.starts_with("///") || line.starts_with("//!")) marker = 3;
    else if (line.starts_with("//")) marker = 2;
    else if (line.starts_with("#")) marker = 1;
    else if (line.starts_with("/**")) marker = 3;
    else if (line.starts_with("*")) marker = 1;
    else if (line.starts_with("\"\"\"")) marker = 3;
    else continue;
    std::string_view candidate = text::trim(line.substr(marker));
    while (candidate.starts_with('!')) candidate.remove_prefix(1);
    candidate = text::trim(candidate);
    // Short remarks and tool directives say little about the file, so the search goes on: "//
    // Helpers" leaves 7 bytes and is passed over.
    if (candidate.size() <= 12 || candidate.starts_with("eslint") || candidate.starts_with("@ts-") ||
        candidate.find("use strict") != std::string_view::npos)
      continue;
    out += "\nPURPOSE: ";
    out += utf8::take_chars(candidate, 160);
    break;
  }

  std::vector<std::string_view> names;
  for (const auto& s : symbols) {
    if (names.size() == 12) break;
    // Python names are listed even when they start with an underscore and so are not marked as
    // exported. The cap of 12 counts listed names, not symbols looked at.
    if (s.exported || language == "python") names.push_back(s.name);
  }
  if (!names.empty()) {
    out += "\nEXPORTS: ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) out += ", ";
      out += names[i];
    }
  }
  if (!imports.empty()) {
    out += "\nDEPENDENCIES: ";
    for (std::size_t i = 0; i < imports.size() && i < 8; ++i) {
      if (i) out += ", ";
      out += imports[i];
    }
  }
  return out;
}

namespace {

bool ends_with_semicolon(std::string_view line) { return text::trim_end(line).ends_with(';'); }

// Brace depth change of one line, reading quoted literals and a trailing "//" comment.
void scan_braces(std::string_view line, long& depth, bool& seen) {
  // Quote state starts afresh on each call, while `depth` and `seen` belong to the caller and
  // carry over from line to line.
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quote) {
      // Steps over the escaped character, so an escaped quote does not end the literal.
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'' || c == '`') {
      quote = c;
    } else if (c == '{') {
      ++depth;
      // Tells a block that has closed from one that has not opened yet, as depth is 0 in both
      // cases.
      seen = true;
    } else if (c == '}') {
      --depth;
    } else if (c == '/' && i + 1 < line.size() && line[i + 1] == '/') {
      return;
    }
  }
}

// Counts leading whitespace in bytes, so a tab weighs the same as one space.
std::size_t indentation(std::string_view line) { return line.size() - text::trim_start(line).size(); }

}  // namespace

// Returns the declaration with the comments and attributes directly above it, or nullopt when
// extract() does not report the name. The first match in the file wins among equals.
std::optional<SymbolSource> extract_symbol_source(std::string_view language, std::string_view text,
                                                  std::string_view name) {
  auto found = extract(language, text).symbols;
  const Symbol* chosen = nullptr;
  for (const auto& s : found) {
    // An impl block has the name of its type, so with `impl Point` above `struct Point` the struct
    // is still chosen. The second loop accepts the impl when nothing else has the name.
    if (s.name == name && s.kind != "impl") {
      chosen = &s;
      break;
    }
  }
  if (!chosen) {
    for (const auto& s : found) {
      if (s.name == name) {
        chosen = &s;
        break;
      }
    }
  }
  if (!chosen) return std::nullopt;

  auto lines = split_lines(text);
  // Zero-based index of the declaring line.
  const std::size_t d = static_cast<std::size_t>(chosen->line - 1);
  const bool python = language == "python";

  std::size_t start = d;
  // Climbs at most 12 lines and stops at a blank line or code; `k <= d` keeps the index from going
  // below zero. With the declaration at index 5, a doc comment at 4, an attribute at 3 and a blank
  // at 2, start becomes 3.
  for (std::size_t k = 1; k <= 12 && k <= d; ++k) {
    std::string_view above = text::trim_start(lines[d - k]);
    if (above.empty()) break;
    // A plain '#' is a comment in Python, but elsewhere it can begin a directive such as
    // `#include`, so it counts for Python alone.
    bool decoration = starts_with_any(above, {"//", "/*", "*", "#[", "@"}) || (python && above.starts_with('#'));
    if (!decoration) break;
    start = d - k;
  }

  std::size_t end = d;
  if (python) {
    const std::size_t own = indentation(lines[d]);
    for (std::size_t i = d + 1; i < lines.size(); ++i) {
      // Blank lines neither end the body nor extend it, so those inside are kept and those after
      // the last body line are not.
      if (is_blank(lines[i])) continue;
      if (indentation(lines[i]) <= own) break;
      end = i;
    }
  } else {
    long depth = 0;
    bool seen = false;
    bool decided = false;
    for (std::size_t i = d; i < lines.size(); ++i) {
      scan_braces(lines[i], depth, seen);
      // The block ends where the depth returns to zero after a brace was seen, which may be the
      // declaring line itself.
      if (seen && depth <= 0) {
        end = i;
        decided = true;
        break;
      }
      // With no brace by the fifth line, the declaration is taken to have no block. It then ends
      // at the first blank or semicolon-ended line from its start, or stays one line long if there
      // is none.
      if (!seen && i >= d + 4) {
        end = d;
        for (std::size_t j = d; j < lines.size(); ++j) {
          if (ends_with_semicolon(lines[j]) || is_blank(lines[j])) {
            end = j;
            break;
          }
        }
        decided = true;
        break;
      }
      // Handles declarations without a body, such as `struct Marker;`, before the search can run
      // into the braces of the next one.
      if (!seen && ends_with_semicolon(lines[i])) {
        end = i;
        decided = true;
        break;
      }
    }
    // The text ran out before the block closed or another rule applied, so everything to the last
    // line is taken.
    if (!decided) end = lines.empty() ? d : lines.size() - 1;
  }
  end = std::min(end, start + 299);

  SymbolSource out;
  out.start_line = start + 1;
  out.end_line = end + 1;
  // Lines are joined with a plain newline, so carriage returns from the source are gone and no
  // newline follows the last line.
  for (std::size_t i = start; i <= end && i < lines.size(); ++i) {
    if (i > start) out.text += '\n';
    out.text += lines[i];
  }
  return out;
}

}  // namespace bv::symbols
