// The audit record, its scoring and the two texts that leave an audit.
#include <algorithm>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "web/audit/site_audit.hpp"

namespace bv::site_audit {

// Points one finding takes off its category's 100 in finish. A High and two Medium in one category
// cost 15 + 8 + 8 = 31, leaving 69.
unsigned penalty(Severity severity) {
  switch (severity) {
    case Severity::Critical: return 30;
    case Severity::High: return 15;
    case Severity::Medium: return 8;
    case Severity::Low: return 3;
  }
  return 0;
}

std::string_view category_name(Category category, bool english) {
  switch (category) {
    case Category::Performance: return english ? "Performance" : "Rendimiento";
    case Category::Seo: return "SEO";
    case Category::Accessibility: return english ? "Accessibility" : "Accesibilidad";
    case Category::Security: return english ? "Security" : "Seguridad";
    case Category::BestPractices: return english ? "Best practices" : "Buenas prácticas";
  }
  return {};
}

// These spellings stay the same whichever language the report uses, because for_model writes its
// frame in English; category_name serves to_markdown.
std::string_view variant_name(Category category) {
  switch (category) {
    case Category::Performance: return "Performance";
    case Category::Seo: return "Seo";
    case Category::Accessibility: return "Accessibility";
    case Category::Security: return "Security";
    case Category::BestPractices: return "BestPractices";
  }
  return {};
}

std::string_view variant_name(Severity severity) {
  switch (severity) {
    case Severity::Critical: return "Critical";
    case Severity::High: return "High";
    case Severity::Medium: return "Medium";
    case Severity::Low: return "Low";
  }
  return {};
}

namespace {

std::string_view severity_label(Severity severity, bool english) {
  switch (severity) {
    case Severity::Critical: return english ? "Critical" : "Crítico";
    case Severity::High: return english ? "High" : "Alto";
    case Severity::Medium: return english ? "Medium" : "Medio";
    case Severity::Low: return english ? "Low" : "Bajo";
  }
  return {};
}

// Limits for the two texts only: detail characters and passed checks in to_markdown, findings in
// for_model. The report itself keeps the full lists.
constexpr std::size_t kDetailChars = 300;
constexpr std::size_t kPassedShown = 25;
constexpr std::size_t kFindingsForModel = 12;

}  // namespace

// Callers pass both wordings, Spanish first, and the run's language picks one at once. Findings
// therefore hold finished text that a later change of language could not translate.
std::string Audit::t(std::string_view spanish, std::string_view english_text) const {
  return std::string(english ? english_text : spanish);
}

void Audit::fail(Category category, Severity severity, std::string title, std::string detail, std::string fix) {
  findings.push_back(Finding{category, severity, std::move(title), std::move(detail), std::move(fix)});
}

// The category is stored with the text, but to_markdown prints only the text, and a pass does not
// raise any score.
void Audit::pass(Category category, std::string text) { passed.emplace_back(category, std::move(text)); }

void Audit::metric(std::string label, std::string value) { metrics.emplace_back(std::move(label), std::move(value)); }

// Sorts the findings, scores each category from them and averages the scores. The audit comes by
// value and its lists are moved out, so call this once, after the last rule has run.
AuditReport finish(Audit audit, std::string url, std::string final_url, std::uint16_t status) {
  AuditReport report;
  report.url = std::move(url);
  report.final_url = std::move(final_url);
  report.status = status;
  report.english = audit.english;
  report.findings = std::move(audit.findings);
  // Stable, so the order in which the rules ran breaks ties.
  std::stable_sort(report.findings.begin(), report.findings.end(), [](const Finding& a, const Finding& b) {
    // The lower enumerator value goes first. Both texts read the list from the front and for_model
    // cuts it, so reordering Severity would change which issues count as the top ones.
    if (a.severity != b.severity) return a.severity < b.severity;
    return a.category < b.category;
  });
  std::uint32_t sum = 0;
  for (Category category : kCategories) {
    unsigned lost = 0;
    for (const auto& f : report.findings)
      if (f.category == category) lost += penalty(f.severity);
    // Compared before subtracting because the operands are unsigned: four Critical findings lose
    // 120, and 100 - 120 would wrap to a huge number instead of giving 0.
    const std::uint32_t score = lost > 100 ? 0 : 100 - lost;
    report.category_scores.emplace_back(category, score);
    sum += score;
  }
  // A plain mean, rounded down: scores of 69, 100, 100, 100 and 100 sum to 469 and give 93.
  report.score = sum / static_cast<std::uint32_t>(kCategories.size());
  report.passed = std::move(audit.passed);
  report.metrics = std::move(audit.metrics);
  report.notes = std::move(audit.notes);
  return report;
}

// Returns true for English, which is the answer when no Spanish marker is found, so empty input
// counts as English.
bool detect_lang(std::string_view input) {
  // A marker with a space on both sides matches a whole word; one with only a leading space
  // matches the start of a word, so " revisa" also finds "revisar".
  static constexpr std::string_view kMarkers[] = {
      " el ",   " la ",     " de ",      " que ",     " una ",    " un ",   " mi ",   " para ", " sitio", " página",
      " pagina", " auditor", " analiza", " revisa", " dame", " cómo", " qué", "ñ",     " web de "};
  // The added spaces let a word at either end of the input match: "la web" becomes " la web " and
  // so contains " la ".
  const std::string padded = " " + text::to_lower(input) + " ";
  for (auto marker : kMarkers)
    if (padded.find(marker) != std::string::npos) return false;
  return true;
}

// The bands are inclusive and meet without gaps for whole numbers: 89 is Good, 90 is Excellent.
// Whatever fits no band, even a value above 100, gets the lowest rating.
std::string_view rating(std::uint32_t score, bool english) {
  if (score >= 90 && score <= 100) return english ? "Excellent" : "Excelente";
  if (score >= 75 && score <= 89) return english ? "Good" : "Bueno";
  if (score >= 50 && score <= 74) return english ? "Needs work" : "Mejorable";
  return english ? "Poor" : "Deficiente";
}

std::string to_markdown(const AuditReport& r) {
  const bool en = r.english;
  auto t = [en](std::string_view es, std::string_view english) { return std::string(en ? english : es); };
  std::string out;
  out += "## " + t("Auditoría web", "Website audit") + " · " + r.final_url + "\n\n";
  out += "**" + t("Puntaje general", "Overall score") + ": " + std::to_string(r.score) + "/100 — " +
         std::string(rating(r.score, en)) + "**\n\n";
  out += "| " + t("Área", "Area") + " | " + t("Puntaje", "Score") + " | |\n|---|---|---|\n";
  for (const auto& [category, score] : r.category_scores)
    out += "| " + std::string(category_name(category, en)) + " | " + std::to_string(score) + " | " +
           std::string(rating(score, en)) + " |\n";
  if (!r.notes.empty()) {
    out += "\n";
    for (const auto& note : r.notes) out += "> " + note + "\n";
  }
  out += "\n### " + t("Problemas por prioridad", "Issues by priority") + "\n\n";
  if (r.findings.empty()) {
    out += t("No se encontraron problemas en las comprobaciones realizadas.", "No issues found in the checks performed.") +
           "\n";
  }
  for (std::size_t i = 0; i < r.findings.size(); ++i) {
    const Finding& f = r.findings[i];
    std::string detail;
    // A detail can be a long joined list, such as all broken resources, so it is cut here. An
    // empty one leaves out the colon as well.
    if (!f.detail.empty()) detail = ": " + std::string(utf8::take_chars(f.detail, kDetailChars));
    out += std::to_string(i + 1) + ". **[" + std::string(severity_label(f.severity, en)) + "] " + f.title + "** — " +
           std::string(category_name(f.category, en)) + detail + "\n   ↳ " + f.fix + "\n";
  }
  out += "\n### " + t("Métricas", "Metrics") + "\n\n";
  for (const auto& [label, value] : r.metrics) out += "- " + label + ": " + value + "\n";
  if (!r.passed.empty()) {
    out += "\n### " + t("Lo que está bien", "What's good") + "\n\n";
    for (std::size_t i = 0; i < r.passed.size() && i < kPassedShown; ++i) out += "- ✓ " + r.passed[i].second + "\n";
  }
  out += "\n_" +
         t("Auditoría basada en las respuestas HTTP reales y el HTML inicial. Las métricas de experiencia (LCP, CLS, "
           "INP) requieren un navegador; usa también PageSpeed Insights para confirmarlas.",
           "Audit based on real HTTP responses and the initial HTML. User-experience metrics (LCP, CLS, INP) need a "
           "browser; confirm them with PageSpeed Insights.") +
         "_\n";
  return out;
}

// Builds a short digest for a language model. Since finish has sorted the findings, the cut at 12
// keeps the most severe. Titles and fixes stay in the audit's language; details, metrics and
// passed checks are left out.
std::string for_model(const AuditReport& r) {
  std::vector<std::string> scores;
  for (const auto& [category, score] : r.category_scores)
    scores.push_back(std::string(variant_name(category)) + " " + std::to_string(score));
  std::string out = "Audit of " + r.final_url + " (HTTP " + std::to_string(r.status) + "): overall " +
                    std::to_string(r.score) + "/100. Scores: " + text::join(scores, ", ") + ".\nTop issues:\n";
  for (std::size_t i = 0; i < r.findings.size() && i < kFindingsForModel; ++i) {
    const Finding& f = r.findings[i];
    out += "- [" + std::string(variant_name(f.severity)) + "] " + f.title + " — fix: " + f.fix + "\n";
  }
  out +=
      "The full report is shown to the user below your answer; summarize the most important points and next steps, do "
      "not repeat it all.";
  return out;
}

}  // namespace bv::site_audit
