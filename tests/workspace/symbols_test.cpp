/*
 * Pins what is drawn from source text: the language of a path, declarations, imports, the stored
 * JSON form, file summaries and the lines that belong to a named symbol. Most tests are tables
 * whose rows go through one call, with the row's text printed on failure. Summaries are built from
 * symbols and imports handed in by the caller, so some of those tests run extract first and pass
 * its result on. One test also runs the pattern tables beside the rg program, which has to be
 * installed for it.
 */
#include "workspace/symbols.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "support/test_support.hpp"

namespace bv::symbols {
namespace {

using test::repeat;

TEST(Symbols, LanguageFor) {
  struct Case {
    const char* path;
    const char* language;  // "" for none
  };
  // The last dot decides and case is ignored, so "a/b.test.mjs" is javascript and "App.TSX"
  // typescript. A path without a dot can itself act as the extension: "go" gives go, but "src/c"
  // gives nothing.
  const Case cases[] = {
      {"go", "go"},           {"c", "c"},           {"src/c", ""},          {"Makefile", ""},
      {"Dockerfile", ""},     {"notes.txt", ""},    {"App.TSX", "typescript"}, {"MAIN.RS", "rust"},
      {"trailing.", ""},      {"a/b.test.mjs", "javascript"}, {"x.kts", "kotlin"}, {"x.hpp", "cpp"},
      {"s.zsh", "shell"},     {"d.mdx", "markdown"}, {"s.less", "css"},     {"p.HTM", "html"},
      {"c.yml", "yaml"},      {"q.sql", "sql"},     {"schema.prisma", "prisma"}, {"A.vue", "vue"},
      {"B.svelte", "svelte"}, {"x.cs", "csharp"},   {"x.rb", "ruby"},       {"x.php", "php"},
  };
  for (const auto& c : cases) {
    auto got = language_for(c.path);
    // No language and an empty one read the same here, so a row with "" accepts either.
    EXPECT_EQ(got.value_or(""), c.language) << c.path;
  }
}

// One declaring line per row: what it yields in its language.
TEST(Symbols, TablesPerLanguage) {
  struct Case {
    const char* language;
    const char* line;
    const char* kind;  // "" when no symbol
    const char* name;
    bool exported;
  };
  // The exported flag follows each language: pub in Rust, no leading underscore in Python, an
  // upper-case first letter in Go, the export keyword in the script family. Schema and fallback
  // rows are never exported, not even "public class Main". An impl is named after its type, not
  // its trait. Some lines must give nothing: a Rust module without a body, a lower-case Rust
  // const, an unexported script const that holds no function, and "if" or "constructor", which
  // look like methods.
  const Case cases[] = {
      // Rust
      {"rust", "pub fn build() {", "function", "build", true},
      {"rust", "pub(crate) fn build()", "function", "build", true},
      {"rust", "    pub async unsafe fn go_on() {}", "function", "go_on", true},
      {"rust", "extern \"C\" fn callback()", "function", "callback", false},
      {"rust", "fn helper()", "function", "helper", false},
      {"rust", "pub struct Report {", "struct", "Report", true},
      {"rust", "enum State {", "enum", "State", false},
      {"rust", "pub unsafe trait Sink {", "trait", "Sink", true},
      {"rust", "pub type Id = u64;", "type", "Id", true},
      {"rust", "mod inner {", "module", "inner", false},
      {"rust", "mod decl;", "", "", false},
      {"rust", "pub static MAX_SIZE: usize = 5;", "const", "MAX_SIZE", true},
      {"rust", "const lower: u8 = 1;", "", "", false},
      {"rust", "impl Display for Report {", "impl", "Report", false},
      {"rust", "impl<T> Stack<T> {", "impl", "Stack", false},
      {"rust", "fn réglage()", "function", "réglage", false},
      // Python
      {"python", "def _helper():", "function", "_helper", false},
      {"python", "async def fetch(url):", "function", "fetch", true},
      {"python", "class Parser:", "class", "Parser", true},
      {"python", "    def run(self):", "method", "run", true},
      {"python", "\tasync def _close(self):", "method", "_close", false},
      // Go
      {"go", "func (s *Server) Start() {", "function", "Start", true},
      {"go", "func main() {", "function", "main", false},
      {"go", "type config struct {", "type", "config", false},
      {"go", "type Handler interface {", "type", "Handler", true},
      {"go", "type Alias = int", "", "", false},
      {"go", "func _internal() {", "function", "_internal", false},
      // Script family
      {"typescript", "export default async function load() {", "function", "load", true},
      {"typescript", "function* gen() {", "function", "gen", false},
      {"typescript", "export abstract class Shape {", "class", "Shape", true},
      {"typescript", "interface Props {", "interface", "Props", false},
      {"typescript", "export type Id<T> = string;", "type", "Id", true},
      {"typescript", "export const enum Mode {", "enum", "Mode", true},
      {"typescript", "export const handler = async (req) => {", "function", "handler", true},
      {"typescript", "const pick = x => x", "function", "pick", false},
      {"typescript", "export const limit = 5", "const", "limit", true},
      {"typescript", "const local = 5", "", "", false},
      {"typescript", "  if (ready) {", "", "", false},
      {"typescript", "  render() {", "method", "render", false},
      {"typescript", "  constructor(a: number) {", "", "", false},
      {"typescript", "  private async save(): Promise<void> {", "method", "save", false},
      {"javascript", "export function $init() {", "function", "$init", true},
      {"vue", "export default class App {", "class", "App", true},
      {"svelte", "  export let name", "const", "name", true},
      // Schema and fallback
      {"prisma", "model User {", "model", "User", false},
      {"prisma", "enum Role {", "model", "Role", false},
      {"java", "public class Main {", "declaration", "Main", false},
      {"unknown", "final class Config {", "declaration", "Config", false},
      {"", "struct point {", "declaration", "point", false},
      {"kotlin", "fun main() {", "declaration", "main", false},
  };
  for (const auto& c : cases) {
    auto ex = extract(c.language, c.line);
    if (std::string(c.kind).empty()) {
      // symbols[0] is evaluated only when the check fails, and then the list has at least one
      // element.
      EXPECT_TRUE(ex.symbols.empty()) << c.language << ": " << c.line << " gave " << ex.symbols[0].name;
      continue;
    }
    // Must be an ASSERT, because the next check indexes the list. It ends the whole test at the
    // first row with a wrong count.
    ASSERT_EQ(ex.symbols.size(), 1u) << c.language << ": " << c.line;
    EXPECT_EQ(ex.symbols[0], (Symbol{c.name, c.kind, 1, c.exported})) << c.language << ": " << c.line;
  }
}

TEST(Symbols, Imports) {
  struct Case {
    const char* language;
    const char* text;
    std::vector<std::string> imports;
  };
  // The captured text can end early: "crate::config::{A, B}" gives "crate::config::". A Rust "mod
  // net;" counts as an import, though it yields no symbol. Two require calls on one line give only
  // the first, so "b" is absent. Java and Prisma have no import patterns that match, so their
  // lists stay empty. In Go an alias is dropped and the path kept, and "os" is listed once.
  const Case cases[] = {
      {"rust", "use std::fmt;\npub use crate::config::{A, B};\nmod net;\npub(crate) mod tcp;\n",
       {"std::fmt", "crate::config::", "net", "tcp"}},
      {"python", "from .helpers import x\nimport os.path\n  import json\n", {".helpers", "os.path", "json"}},
      {"typescript",
       "import React from 'react';\nimport type { A } from \"./types\";\nimport './side.css';\n"
       "export * from './all';\nexport { x } from \"./x\";\nconst a = require('a'), b = require(\"b\");\n"
       "const lazy = import('./lazy');\n",
       {"react", "./types", "./side.css", "./all", "./x", "a", "./lazy"}},
      {"java", "import java.util.List;\n", {}},
      {"prisma", "import x from 'y'\n", {}},
      // The Go import block.
      {"go",
       "package main\nimport (\n\t\"fmt\"\n\tstr \"strings\"\n)\n\"os\"\nimport \"os\"\n",
       {"fmt", "strings", "os"}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract(c.language, c.text).imports, c.imports) << c.text;

  // Listed once; 300 bytes dropped, 299 kept.
  std::string dup = "import a\nimport a\n";
  EXPECT_EQ(extract("python", dup).imports, std::vector<std::string>{"a"});
  // The limit is on the captured name, not on the line: this line has 304 bytes with "use " and
  // the semicolon, yet its import is kept.
  std::string t299 = "use " + repeat("a", 299) + ";\n";
  std::string t300 = "use " + repeat("b", 300) + ";\n";
  EXPECT_EQ(extract("rust", t299 + t300).imports, std::vector<std::string>{repeat("a", 299)});
}

TEST(Symbols, Caps) {
  EXPECT_TRUE(extract("rust", "").symbols.empty());
  EXPECT_TRUE(extract("rust", "").imports.empty());

  // The 2,000-byte line limit: 2,000 bytes still searched, 2,001 not; numbering goes on.
  std::string at_limit = "fn a" + repeat("x", 2000 - 4);
  std::string over = "fn b" + repeat("x", 2001 - 4);
  auto ex = extract("rust", at_limit + "\n" + over + "\nfn c() {}\r\n");
  ASSERT_EQ(ex.symbols.size(), 2u);
  EXPECT_EQ(ex.symbols[0].line, 1u);
  EXPECT_EQ(ex.symbols[1].name, "c");
  EXPECT_EQ(ex.symbols[1].line, 3u);

  // Line 20,001 and later are never searched.
  std::string filler = repeat("\n", 20000);
  EXPECT_TRUE(extract("rust", filler + "fn late() {}").symbols.empty());
  EXPECT_EQ(extract("rust", repeat("\n", 19999) + "fn last() {}").symbols.size(), 1u);

  // 1,000 declarations give the first 400 in every family.
  const std::map<std::string, std::string> decl = {{"rust", "fn f{}() {{}}"}, {"python", "def f{}():"},
                                                   {"go", "func f{}() {{"}, {"typescript", "function f{}() {{"},
                                                   {"prisma", "model f{} {{"}, {"java", "class f{} {{"}};
  // In a shape, "{}" is the place for the number and "{{" stands for one opening brace.
  for (const auto& [language, shape] : decl) {
    std::string text;
    for (int i = 0; i < 1000; ++i) {
      std::string line = shape;
      line.replace(line.find("{}"), 2, std::to_string(i));
      for (auto p = line.find("{{"); p != std::string::npos; p = line.find("{{")) line.replace(p, 2, "{");
      text += line + "\n# filler\n";
    }
    auto got = extract(language, text).symbols;
    ASSERT_EQ(got.size(), 400u) << language;
    EXPECT_EQ(got.back().name, "f399") << language;
    EXPECT_EQ(got.back().line, 799u) << language;
  }

  // More than 200 imports are cut to the first 200.
  std::string many;
  // m0 to m249 are all different, so only the cap can shorten the list, and its last entry is
  // m199.
  for (int i = 0; i < 250; ++i) many += "import m" + std::to_string(i) + "\n";
  auto imports = extract("python", many).imports;
  ASSERT_EQ(imports.size(), 200u);
  EXPECT_EQ(imports.back(), "m199");
}

// Each table's expressions against ripgrep, which implements the same dialect
// (Unicode \w and \s, leftmost-first), on a small corpus in several languages.
TEST(Symbols, PatternsAgreeWithRipgrep) {
  // Accented names and the no-break space after "pub" tell Unicode \w and \s from their ASCII
  // forms. Indented lines, and lines such as "if (ready) {", are there so that both engines must
  // also agree on what does not match.
  const std::string corpus =
      "pub fn build() {\n"
      "pub(crate) async fn réglage()\n"
      "    pub(super) unsafe extern \"C\" fn cb()\n"
      "struct Ünïcode {\n"
      "pub\u00a0struct Nbsp {\n"
      "impl<T: Clone> From<T> for Wrapper {\n"
      "impl Display for Report {\n"
      "const MAX_ITEMS: usize = 3;\n"
      "mod inner {\n"
      "use std::collections::{HashMap};\n"
      "pub(crate) mod tcp;\n"
      "def _helper():\n"
      "async def fetch(url):\n"
      "class Parser(Base):\n"
      "    def run(self):\n"
      "from ..core.db import x\n"
      "import os.path\n"
      "func (s *Server) Start() {\n"
      "type config struct {\n"
      "\tstr \"strings\"\n"
      "import \"os\"\n"
      "export default async function load() {\n"
      "export abstract class Shape<T> {\n"
      "declare interface Props {\n"
      "export type Id<T> = string;\n"
      "export const enum Mode {\n"
      "export const handler = async (req: Req): Promise<void> => {\n"
      "let pick = x => x\n"
      "export let count = 1\n"
      "  private async save(a: number): Promise<void> {\n"
      "  if (ready) {\n"
      "import type { A } from \"./types\";\n"
      "import './side.css';\n"
      "export { x, y } from './x';\n"
      "const a = require('a'), b = require(\"b\");\n"
      "const lazy = import( './lazy' );\n"
      "model User {\n"
      "  enum Role {\n"
      "public static final class Main {\n"
      "open class Kotlin {\n";
  test::TempDir dir;
  auto file = dir.write("corpus.txt", corpus);
  auto lines = split_lines(corpus);

  // Holds a pointer, not a copy, so the pattern tables must outlive the loops that fill the list.
  struct Checked {
    const regex::Regex* re;
    int group;
  };
  std::vector<Checked> checks;
  for (const char* language : {"rust", "python", "go", "typescript", "prisma", "java"}) {
    for (const auto& p : patterns(language)) {
      checks.push_back({p.expression, p.name_group});
      // An expression with an export group is checked a second time for that group; 0 means that
      // it has none.
      if (p.export_group) checks.push_back({p.expression, p.export_group});
    }
    for (const auto& re : import_patterns(language)) checks.push_back({&re, 1});
  }
  // 47 checks in all. A table that came back empty or short would otherwise pass unnoticed, so
  // adding or removing a pattern means changing this sum.
  ASSERT_EQ(checks.size(), 8u + 7u + 2u + 3u + 2u + 1u + 8u + 7u + 5u + 1u + 1u + 2u);

  int compared = 0;
  for (const auto& c : checks) {
    // With -o and -r, rg prints the chosen group in place of each match. The angle brackets mark
    // its ends, so an empty group still shows as "<>". --no-config keeps a user's settings from
    // changing the output, and -e lets a pattern begin with a dash.
    process::Command cmd{"rg", {"--no-config", "--line-number", "--no-filename", "--color", "never", "-o", "-r",
                                "<${" + std::to_string(c.group) + "}>", "-e", c.re->pattern(), file.string()}};
    auto out = process::run(std::move(cmd));
    // rg ends with 1 when nothing matches, which is fine for a single pattern. A 2 means an error,
    // such as an expression it cannot parse.
    ASSERT_TRUE(out.exit_code == 0 || out.exit_code == 1) << c.re->pattern() << ": " << out.err;
    // The first match per line, as "N:<group>".
    std::map<int, std::string> theirs;
    std::istringstream in(out.out);
    for (std::string row; std::getline(in, row);) {
      // Only the first colon ends the line number; captured names such as "std::collections::"
      // contain colons of their own.
      auto colon = row.find(':');
      int n = std::stoi(row.substr(0, colon));
      // rg prints a row for every match on a line, while find gives the first one. emplace ignores
      // a number it already holds, so later matches are dropped and the two sides compare.
      theirs.emplace(n, row.substr(colon + 1));
    }
    std::map<int, std::string> ours;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      auto m = c.re->find(lines[i]);
      // rg numbers lines from 1, the vector from 0.
      if (m) ours.emplace(static_cast<int>(i + 1), "<" + std::string(m->group(c.group)) + ">");
    }
    EXPECT_EQ(ours, theirs) << c.re->pattern();
    compared += static_cast<int>(ours.size());
  }
  // Two empty maps also compare equal, so this makes sure that a good number of real matches were
  // compared.
  EXPECT_GT(compared, 60);
}

TEST(Symbols, StoredJsonForm) {
  // The largest 64-bit value fails to come back if a line number passes through a double or a
  // signed type. The quotes and accents test escaping both ways.
  std::vector<Symbol> list = {{"run", "function", 2, true}, {"Ünï \"q\"", "struct", 18446744073709551615ull, false}};
  std::string text = dump_compact(to_json(list));
  // 59 bytes cover the whole first object and the comma after it, which fixes the key order and
  // the absence of spaces.
  EXPECT_EQ(text.substr(0, 59), R"([{"name":"run","kind":"function","line":2,"exported":true},)");
  EXPECT_EQ(parse_symbols(text), list);
  EXPECT_EQ(parse_symbols("[]"), std::vector<Symbol>{});
  // Unknown keys, nested or not, are passed over.
  EXPECT_EQ(parse_symbols(R"([{"x":{"y":[1,{"z":null}]},"name":"a","kind":"k","line":1,"exported":false,"w":[]}])"),
            (std::vector<Symbol>{{"a", "k", 1, false}}));
  // Reading is all or nothing: a missing key, a wrong type, a negative or fractional line, or an
  // unclosed list refuses the whole text rather than giving part of it. An empty string is refused
  // too, while "[]" is a valid empty list.
  for (const char* bad : {"", "{}", "5", "[1]", "[[]]", "[{}]", R"([{"name":"a","kind":"k","line":1}])",
                          R"([{"name":"a","kind":"k","line":-1,"exported":true}])",
                          R"([{"name":"a","kind":"k","line":1.5,"exported":true}])",
                          R"([{"name":1,"kind":"k","line":1,"exported":true}])",
                          R"([{"name":"a","kind":"k","line":1,"exported":"yes"}])",
                          R"([{"name":{"a":1},"kind":"k","line":1,"exported":true}])",
                          R"([{"name":"a","kind":"k","line":1,"exported":true})"}) {
    EXPECT_EQ(parse_symbols(bad), std::nullopt) << bad;
    // With exceptions off, a syntax error gives a discarded value. Such rows are tested as text
    // only; the others must be refused by both readers.
    Json j = Json::parse(bad, nullptr, false);
    if (!j.is_discarded()) EXPECT_EQ(symbols_from_json(j), std::nullopt) << bad;
  }
}

TEST(Summaries, Layout) {
  std::vector<Symbol> none;
  std::vector<std::string> no_imports;
  // Parts with nothing to say leave no empty heading, and the text does not end in a newline.
  EXPECT_EQ(summarize("src/a.rs", "rust", "fn main() {}\n", none, no_imports), "FILE: src/a.rs\nLANGUAGE: rust");

  // The first qualifying comment gives the purpose.
  std::string text = "// eslint-disable-next-line\n// short one\n/* Opened by slash-star alone */\n"
                     "const x = 1; // Not a comment line at all\n// Parses the project manifest files.\n";
  // Four candidates come before the right one and each fails differently: a linter directive, a
  // comment that is too short, one opened by a plain slash-star, and one that follows code on its
  // line.
  EXPECT_EQ(summarize("a.ts", "typescript", text, none, no_imports),
            "FILE: a.ts\nLANGUAGE: typescript\nPURPOSE: Parses the project manifest files.");
  struct Purpose {
    const char* line;
    const char* purpose;  // "" when none
  };
  // The marker and the spaces or exclamation marks after it are stripped before the length is
  // measured, so "twelve bytes" fails with 12. The last two rows are long enough and are refused
  // for what they say.
  const Purpose purposes[] = {
      {"//! Crate level documentation", "Crate level documentation"},
      {"/// !!  Banged doc comment here", "Banged doc comment here"},
      {"# Shell script that builds", "Shell script that builds"},
      {"/** Java doc comment text", "Java doc comment text"},
      {" * Inner block comment line", "Inner block comment line"},
      {"\"\"\"Module docstring text here", "Module docstring text here"},
      {"// twelve bytes", ""},  // 12 bytes
      {"// @ts-nocheck because reasons", ""},
      {"// 'use strict' is on everywhere", ""},
  };
  for (const auto& p : purposes) {
    auto s = summarize("f", "x", p.line, none, no_imports);
    std::string want = std::string(p.purpose).empty() ? "" : std::string("\nPURPOSE: ") + p.purpose;
    EXPECT_EQ(s, "FILE: f\nLANGUAGE: x" + want) << p.line;
  }
  // 13 bytes qualify.
  EXPECT_EQ(summarize("f", "x", "// thirteen byte", none, no_imports), "FILE: f\nLANGUAGE: x\nPURPOSE: thirteen byte");

  // Line 31 is never looked at; 200 characters are cut to 160.
  EXPECT_EQ(summarize("f", "x", repeat("\n", 30) + "// A comment that is long enough", none, no_imports),
            "FILE: f\nLANGUAGE: x");
  // The cut counts characters: 160 two-byte letters stay, which is 320 bytes. A cut by bytes would
  // keep only 80.
  auto long_purpose = summarize("f", "x", "# " + repeat("é", 200), none, no_imports);
  EXPECT_EQ(long_purpose, "FILE: f\nLANGUAGE: x\nPURPOSE: " + repeat("é", 160));

  // Exports: exported names (every name in Python), at most 12; dependencies: the first 8.
  auto rust = extract("rust", "pub fn a() {}\nfn hidden() {}\npub fn b() {}\n");
  // The text is empty, so the exports can only come from the symbols passed in. "hidden" is not
  // exported and is left out.
  EXPECT_EQ(summarize("lib.rs", "rust", "", rust.symbols, no_imports), "FILE: lib.rs\nLANGUAGE: rust\nEXPORTS: a, b");
  auto py = extract("python", "def _private():\nclass Public:\n");
  // "_private" carries exported = false and is still listed, because Python names are not filtered
  // by that flag.
  EXPECT_EQ(summarize("m.py", "python", "", py.symbols, no_imports),
            "FILE: m.py\nLANGUAGE: python\nEXPORTS: _private, Public");
  std::vector<Symbol> thirteen;
  for (int i = 0; i < 13; ++i) thirteen.push_back({"s" + std::to_string(i), "function", 1, true});
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back("d" + std::to_string(i));
  // s12, d8 and d9 fall off the ends, and the order given by the caller is kept.
  EXPECT_EQ(summarize("p", "go", "", thirteen, ten),
            "FILE: p\nLANGUAGE: go\nEXPORTS: s0, s1, s2, s3, s4, s5, s6, s7, s8, s9, s10, s11\n"
            "DEPENDENCIES: d0, d1, d2, d3, d4, d5, d6, d7");
}

TEST(SymbolSource, Choice) {
  std::string rust = repeat("\n", 9) + "struct Report {\n    a: u8,\n}\n" + repeat("\n", 6) +
                     "impl Report {\n    fn new() {}\n}\nimpl Render for Widget {\n}\n";
  auto s = extract_symbol_source("rust", rust, "Report");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->start_line, 10u);
  EXPECT_EQ(s->end_line, 12u);
  auto w = extract_symbol_source("rust", rust, "Widget");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->text, "impl Render for Widget {\n}");
  // Names are compared with case, so "report" finds nothing.
  EXPECT_FALSE(extract_symbol_source("rust", rust, "report"));
}

TEST(SymbolSource, BlocksAndDecorations) {
  struct Case {
    const char* language;
    std::string text;
    const char* name;
    std::uint64_t start, end;
  };
  const Case cases[] = {
      // Doc comments and attributes above are taken; a blank line cuts them off.
      {"rust", "/// Doc one\n/// Doc two\n#[derive(Debug)]\npub struct S {\n  a: u8,\n}\n", "S", 1, 6},
      {"rust", "/// Orphan\n\n#[derive(Debug)]\npub struct S {\n}\n", "S", 3, 5},
      // Braces inside strings, template literals and after "//" do not count.
      {"typescript",
       "export function f() {\n  const s = \"}\";\n  const t = `}` + '\\'}';\n  // }\n  return s;\n}\nconst after = 1;\n",
       "f", 1, 6},
      {"typescript", "type Id = string;\nconst x = 1;\n", "Id", 1, 1},
      {"typescript", "export const limit = 5\na\nb\nc\nd\n\ne\n", "limit", 1, 6},
      {"typescript", "export const limit = 5\na\nb\nc\nd\ne\n", "limit", 1, 1},
      {"typescript", "@Component()\nexport class C {\n}\n", "C", 1, 3},
      // Python: the indentation block, without the blank lines after it.
      {"python", "class A:\n    def m(self):\n        x = 1\n\n        y = 2\n\n    def n(self):\n        pass\n", "m", 2, 5},
      {"python", "# comment\n@decorator\ndef f():\n    return 1\n\n\nx = 2\n", "f", 1, 4},
      {"python", "def g(): pass\nh = 1\n", "g", 1, 1},
  };
  for (const auto& c : cases) {
    auto s = extract_symbol_source(c.language, c.text, c.name);
    // The result is dereferenced next, so a missing symbol has to end the test here.
    ASSERT_TRUE(s) << c.text;
    EXPECT_EQ(s->start_line, c.start) << c.text;
    EXPECT_EQ(s->end_line, c.end) << c.text;
  }

  // At most 12 lines above.
  std::string many = repeat("// note\n", 14) + "fn f() {}\n";
  EXPECT_EQ(extract_symbol_source("rust", many, "f")->start_line, 3u);

  // A 400-line function returns its first 300 lines.
  std::string big = "function big() {\n" + repeat("  x++;\n", 398) + "}\n";
  // One opening line, 398 body lines and the closing brace make 400. The reported end moves with
  // the cut, so the range and the text both say 300 lines.
  auto b = extract_symbol_source("javascript", big, "big");
  EXPECT_EQ(b->start_line, 1u);
  EXPECT_EQ(b->end_line, 300u);
  EXPECT_EQ(split_lines(b->text).size(), 300u);

  // A block that never closes runs to the end of the text.
  auto open = extract_symbol_source("go", "func Open() {\n  x\n  y\n", "Open");
  // The newline at the end of the text does not count as a fourth line.
  EXPECT_EQ(open->end_line, 3u);
}

}  // namespace
}  // namespace bv::symbols
