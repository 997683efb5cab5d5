#pragma once
// Languages of files, declared symbols and import targets pulled line by line out of
// a file's text with fixed pattern tables, file summaries and a symbol's source text.
// Pure functions over texts; the tables compile once per process and are then shared.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/regex.hpp"

namespace bv::symbols {

// Caps of one extraction.
inline constexpr std::size_t kMaxLines = 20000;
inline constexpr std::size_t kMaxLineBytes = 2000;
inline constexpr std::size_t kMaxSymbols = 400;
inline constexpr std::size_t kMaxImports = 200;
inline constexpr std::size_t kMaxImportBytes = 299;

struct Symbol {
  std::string name;
  std::string kind;
  std::uint64_t line = 0;
  bool exported = false;

  bool operator==(const Symbol&) const = default;
};

// {"name", "kind", "line", "exported"} in that order.
Json to_json(const Symbol& s);
Json to_json(const std::vector<Symbol>& list);
// nullopt when the value is not an array of such objects.
std::optional<std::vector<Symbol>> symbols_from_json(const Json& j);
// The same from JSON text, without building a document (the index decodes every row on
// every query). Keys other than a symbol's own are ignored.
std::optional<std::vector<Symbol>> parse_symbols(std::string_view json_text);

// One row of a symbol table. The export group is 0 when the pattern has none.
struct Pattern {
  const regex::Regex* expression;
  std::string_view kind;
  int name_group;
  int export_group;
};

// The tables a language selects (every unknown name selects the fallback tables).
std::vector<Pattern> patterns(std::string_view language);
const std::vector<regex::Regex>& import_patterns(std::string_view language);

// The language named by the path's extension (the path lower-cased first), or nullopt.
std::optional<std::string> language_for(std::string_view path);

struct Extraction {
  std::vector<Symbol> symbols;
  std::vector<std::string> imports;
};

// Symbols in line order and import targets in order of first appearance. Never fails.
Extraction extract(std::string_view language, std::string_view text);

// Lines as every operation here sees them: split at "\n", a "\r" before it dropped,
// no extra line after a final "\n".
std::vector<std::string_view> split_lines(std::string_view text);

// "FILE: …\nLANGUAGE: …" followed by the optional PURPOSE, EXPORTS and DEPENDENCIES lines.
std::string summarize(std::string_view path, std::string_view language, std::string_view text,
                      const std::vector<Symbol>& symbols, const std::vector<std::string>& imports);

struct SymbolSource {
  std::uint64_t start_line = 0;  // from 1
  std::uint64_t end_line = 0;    // from 1, inclusive
  std::string text;
};

// The named symbol's lines with the comment and attribute lines directly above it,
// down to the end of its block (at most 300 lines); nullopt when no symbol has the name.
std::optional<SymbolSource> extract_symbol_source(std::string_view language, std::string_view text,
                                                  std::string_view name);

}  // namespace bv::symbols
