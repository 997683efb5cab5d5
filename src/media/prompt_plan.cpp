// Aspect presets and the prompt writer's plan.
#include <array>

#include "core/json_reader.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "media/image_gen.hpp"

namespace bv::image_gen {

namespace {

struct Preset {
  std::string_view name;
  std::uint32_t width;
  std::uint32_t height;
};

// kind_ indexes this table directly, so the rows must stay in the order of the Aspect values, and
// a new value needs a row here.
constexpr std::array<Preset, 5> kPresets = {{
    {"square", 1024, 1024},
    {"landscape", 1280, 720},
    {"portrait", 720, 1280},
    {"wide", 1536, 640},
    {"tall", 832, 1216},
}};

// The first five words, split at any white space, joined by single spaces.
std::string first_words(std::string_view text, std::size_t count) {
  std::string out;
  std::string word;
  std::size_t taken = 0;
  auto flush = [&] {
    // Runs of white space give empty words, which are skipped: "a  red fox" with a count of 2
    // becomes "a red". Once the count is reached, later text still gathers in word but is not
    // added.
    if (word.empty() || taken == count) return;
    if (!out.empty()) out += ' ';
    out += word;
    word.clear();
    ++taken;
  };
  for (char32_t c : utf8::decode(text)) {
    if (text::is_whitespace(c)) flush();
    else utf8::append(word, c);
  }
  // The last word has no white space after it, so it needs this extra call.
  flush();
  return out;
}

// A member of another type is treated like a missing one. The pointer leads into the object and is
// valid only while that lives unchanged.
const json_reader::Value* string_member(const json_reader::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &*it;
}

}  // namespace

Aspect Aspect::parse(std::string_view text) {
  // Trimming and lower-casing come first, so " Banner " matches and gives the wide preset,
  // 1536×640.
  const std::string t = text::ascii_lower(text::trim(text));
  if (t == "16:9" || t == "landscape" || t == "horizontal") return Landscape;
  if (t == "9:16" || t == "portrait" || t == "vertical") return Portrait;
  if (t == "wide" || t == "banner" || t == "panorama") return Wide;
  if (t == "tall" || t == "poster" || t == "2:3") return Tall;
  return Square;
}

std::string_view Aspect::name() const { return kPresets[kind_].name; }
std::uint32_t Aspect::width() const { return kPresets[kind_].width; }
std::uint32_t Aspect::height() const { return kPresets[kind_].height; }

PromptPlan default_plan(std::string_view trimmed_request) {
  return PromptPlan{std::string(trimmed_request), first_words(trimmed_request, 5), Aspect::Square, std::nullopt};
}

PromptPlan parse_prompt_plan(std::string_view reply, std::string_view trimmed_request) {
  PromptPlan plan = default_plan(trimmed_request);
  // The slice from the first to the last brace drops chatter or a code fence around the object:
  // Sure: {"prompt":"a fox"} leaves just the object. A stray brace in the text around it makes the
  // slice unreadable, and the default plan is returned.
  const auto open = reply.find('{');
  const auto close = reply.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return plan;
  json_reader::Value object;
  try {
    object = json_reader::read(reply.substr(open, close - open + 1));
  } catch (const json_reader::ReadError&) {
    return plan;
  }
  if (!object.is_object()) return plan;

  if (const auto* refusal = string_member(object, "refusal")) {
    const auto& text = refusal->get_ref<const std::string&>();
    if (!text::trim(text).empty()) plan.refusal = text;
  }
  std::string prompt;
  if (const auto* p = string_member(object, "prompt")) prompt = std::string(text::trim(p->get_ref<const std::string&>()));
  // A refusal without a prompt leaves the prompt empty, so the request does not slip through as
  // one. Without a refusal, a missing or blank prompt falls back to the request.
  if (prompt.empty()) prompt = plan.refusal ? std::string() : std::string(trimmed_request);
  plan.prompt = std::move(prompt);
  const auto* aspect = string_member(object, "aspect");
  plan.aspect = Aspect::parse(aspect ? std::string_view(aspect->get_ref<const std::string&>()) : "square");
  if (const auto* title = string_member(object, "title")) {
    const auto& text = title->get_ref<const std::string&>();
    // A blank title keeps the default one, the first five words of the request.
    if (!text::trim(text).empty()) plan.title = text;
  }
  return plan;
}

}  // namespace bv::image_gen
