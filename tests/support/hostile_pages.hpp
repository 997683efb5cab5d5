#pragma once
// Pages whose markup makes an HTML reader do far more than their size asks for, and a
// way to run a reader under a memory ceiling. Shared by the tests of the readers (page
// extraction, site audit, search results) and by their benchmark.
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "core/http.hpp"

namespace bv::test {

// 400 distinct formatting elements left open inside a block, then small blocks: a parser
// that follows the standard reopens all 400 in every later block.
inline std::string open_formatting_page(std::size_t bytes) {
  std::string html = "<div>";
  for (int i = 0; i < 400; ++i) html += "<b id=" + std::to_string(i) + ">";
  html += "</div>";
  while (html.size() < bytes) html += "<div>x</div>";
  return html;
}

// 500 nested quotes with one word each ("w0" to "w499"), the rest of the page's text at
// the bottom.
inline std::string nested_quotes_page(std::size_t bytes) {
  std::string html;
  for (int i = 0; i < 500; ++i) html += "<blockquote>w" + std::to_string(i) + " ";
  while (html.size() < bytes) html += "bottom ";
  return html;
}

// Blocks each followed by an end tag that closes nothing ("<div></q>"): a count of tags
// that any end tag lowers stays at one while the tree grows a level per block.
inline std::string closes_nothing_page(std::size_t bytes) {
  std::string html;
  while (html.size() < bytes) html += "<div></q>";
  return html + "end";
}

// Ruby text elements with no ruby open ("<rt>"): each nests in the one before.
inline std::string ruby_text_page(std::size_t bytes) {
  std::string html;
  while (html.size() < bytes) html += "<rt>";
  return html + "end";
}

// An ordinary article of about `bytes`: headings, paragraphs, lists and links.
inline std::string ordinary_page(std::size_t bytes) {
  std::string html = "<html><head><title>Ordinary</title></head><body><main>";
  for (int i = 0; html.size() < bytes; ++i) {
    html += "<h2>Section " + std::to_string(i) + "</h2><p>Some <b>text</b> with a <a href=\"/p" + std::to_string(i) +
            "\">link</a> and more words to read.</p><ul><li>one</li><li>two</li></ul>";
  }
  return html + "</main></body></html>";
}

// Whether `work` ends as a stop ends it: with http::TransportError (Cancelled).
inline bool ends_as_stopped(const std::function<void()>& work) {
  try {
    work();
  } catch (const http::TransportError& e) {
    return e.is_cancelled();
  }
  return false;
}

// Runs `work` with this process's address space limited to its present size plus
// `megabytes`, then ends the process: exit code 0 when `work` returned, 1 when it threw.
// Memory past the limit ends it otherwise. For EXPECT_EXIT, in the process of its own.
[[noreturn]] inline void run_within_memory(std::size_t megabytes, const std::function<void()>& work) {
  std::ifstream status("/proc/self/status");
  std::size_t size_kib = 0;
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) size_kib = std::stoul(line.substr(7));
  const rlimit limit{(size_kib << 10) + (megabytes << 20), (size_kib << 10) + (megabytes << 20)};
  if (size_kib == 0 || setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
  try {
    work();
  } catch (...) {
    std::_Exit(1);
  }
  std::_Exit(0);
}

}  // namespace bv::test
