#pragma once
// The right fix of each built-in benchmark case, as a worker's edit list, told apart by the
// case's task sentence.
#include <string>

#include "core/json.hpp"

namespace bv::benchmark_fixes {

inline Json replace_edit(const std::string& path, const std::string& old_text, const std::string& new_text) {
  return Json{{"operation", "replace"}, {"path", path}, {"old_text", old_text}, {"new_text", new_text}};
}

inline Json right_fix(const std::string& user) {
  if (user.find("src/math.js so it returns the sum") != std::string::npos)
    return Json::array({replace_edit("src/math.js", "a - b", "a + b")});
  if (user.find("TODO of src/items.js") != std::string::npos)
    return Json::array({replace_edit(
        "src/items.js", "  return { name: input.name, quantity: input.quantity };",
        "  const { name, quantity } = input;\n"
        "  if (typeof name !== 'string' || name.length === 0 || name.length > 50) throw new Error('bad name');\n"
        "  if (!Number.isInteger(quantity) || quantity < 0) throw new Error('bad quantity');\n"
        "  return { name, quantity };")});
  if (user.find("find and fix the root cause") != std::string::npos)
    return Json::array({replace_edit("src/format.js", "cents / 10)", "cents / 100)")});
  return Json::array({replace_edit("src/strings.js", "return text.charAt(0).toUpperCase() + text.slice(1);\n}\n",
                                   "return text.charAt(0).toUpperCase() + text.slice(1);\n}\n"
                                   "export function slugify(text) {\n"
                                   "  return text.toLowerCase().replace(/[^a-z0-9\\s-]/g, '').trim().split(/\\s+/)"
                                   ".join('-');\n}\n")});
}

}  // namespace bv::benchmark_fixes
