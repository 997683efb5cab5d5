/*
 * Turns a query into a short list of web results and formats them as text for a model.
 * search_with_options checks the query, then asks Brave through search, request_brave and
 * parse_response when a key is configured; with no key, or when Brave answers 429, it reads
 * DuckDuckGo's HTML page instead. Both ways end in SearchHit values, which hits_for_model prints.
 * Setting or testing a key sends a real request through the same request_brave. A cancel passes
 * through the Brave layers as http::TransportError, while their other transport failures become
 * BraveError.
 */
#include "web/search/search.hpp"

#include <array>

#include "core/http.hpp"
#include "core/json_reader.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "store/netlog.hpp"
#include "web/fetch/html.hpp"
#include "web/fetch/page.hpp"

namespace bv::web_search {
namespace {

using Clock = std::chrono::steady_clock;

// Returns the code of the first group with a word that occurs anywhere in the lowercased text.
// Group order therefore decides between several matches, and the words in the tables must be lower
// case themselves.
std::optional<std::string> first_group(std::string_view text,
                                       std::initializer_list<std::pair<const char*, std::vector<std::string_view>>> groups) {
  const std::string lower = text::to_lower(text);
  for (const auto& [code, words] : groups)
    for (auto word : words)
      if (lower.find(word) != std::string::npos) return std::string(code);
  return std::nullopt;
}

// True for an empty text, so the caller checks the length itself.
bool ascii_letters(std::string_view s) {
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The bytes are read as unsigned, since a signed char would make those of UTF-8 sequences negative
// and so less than 0x20. Tabs are refused along with line breaks.
bool header_safe(std::string_view value) {
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

// One item of a reply; nothing when a required field is missing or of the wrong type.
std::optional<WebResult> read_item(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  auto title = item.find("title");
  auto url = item.find("url");
  if (title == item.end() || !title->is_string() || url == item.end() || !url->is_string()) return std::nullopt;
  WebResult r{title->get<std::string>(), url->get<std::string>(), {}};
  auto description = item.find("description");
  // A missing description leaves the field empty, but one that is present and not a string, null
  // included, rejects the item.
  if (description != item.end()) {
    if (!description->is_string()) return std::nullopt;
    r.description = description->get<std::string>();
  }
  return r;
}

}  // namespace

std::optional<std::string> country_hint(std::string_view text) {
  return first_group(text, {{"DK", {"aarhus", "århus", "arhus", "copenhagen", "københavn", "denmark", "dinamarca",
                                    "danmark"}}});
}

// Words with spaces around them match only as whole words inside the text: " el " is found in
// "busco el libro" but not in "hotel rates". Languages listed earlier win when several match.
std::optional<std::string> language_hint(std::string_view text) {
  return first_group(
      text, {
                {"es", {" el ", " la ", " las ", " que ", "última", "busca", "precio"}},
                {"fr", {" le ", " les ", " une ", " dernière", " prix "}},
                {"de", {" der ", " die ", " das ", " und ", " letzte "}},
                {"da", {" den ", " det ", " og ", " sidste "}},
                {"pt", {" o ", " a ", " última", " preço ", "procure"}},
                {"it", {" il ", " gli ", " ultima", " prezzo", "cerca "}},
                {"nl", {" het ", " de ", " laatste", " prijs", "zoek "}},
                {"ru", {" последний", "цена", "найди", "новости"}},
                {"ja", {"価格", "検索", "ニュース", "最新版"}},
                {"zh-hans", {"最新", "价格", "搜索", "新闻"}},
                {"hi", {"और", "नवीनतम", "कीमत", "खोज"}},
                {"ar", {"ما", "أحدث", "السعر", "ابحث"}},
            });
}

// Groups run from the shortest period to the longest, so a text with both "latest" and "today"
// gives "pd", not "py".
std::optional<std::string> freshness_hint(std::string_view text) {
  return first_group(text, {
                               {"pd", {"today", "today's", "hoy", "ahora", "last 24 hours", "últimas 24"}},
                               {"pw", {"this week", "esta semana", "last 7 days", "últimos 7"}},
                               {"pm", {"this month", "este mes", "last 31 days", "último mes"}},
                               {"py", {"latest", "newest", "most recent", "última versión", "últimas noticias"}},
                           });
}

// Works in two passes: the first checks the shape of the reply and collects items, the second
// filters and cuts them. One malformed item makes the whole reply invalid, while an item with an
// unsuitable address is merely left out.
std::vector<WebResult> parse_response(std::string_view reply) {
  const std::optional<Json> read = json_reader::try_read_ordered(reply);
  if (!read) throw BraveError(BraveError::Kind::Invalid, std::string(kBraveInvalid));
  const Json& doc = *read;
  if (!doc.is_object()) throw BraveError(BraveError::Kind::Invalid, std::string(kBraveInvalid));
  std::vector<WebResult> items;
  // Web items come before news items, so news fills only the places that web results leave free
  // under the limit of 8. A section that is absent or null, or has no "results", counts as empty.
  for (const char* section : {"web", "news"}) {
    auto s = doc.find(section);
    if (s == doc.end() || s->is_null()) continue;
    if (!s->is_object()) throw BraveError(BraveError::Kind::Invalid, std::string(kBraveInvalid));
    auto results = s->find("results");
    if (results == s->end()) continue;
    if (!results->is_array()) throw BraveError(BraveError::Kind::Invalid, std::string(kBraveInvalid));
    for (const auto& raw : *results) {
      auto item = read_item(raw);
      if (!item) throw BraveError(BraveError::Kind::Invalid, std::string(kBraveInvalid));
      // search_with_options recognises news by this exact prefix, so both places must change
      // together. The prefix also counts towards the 200 characters of the title.
      if (std::string_view(section) == "news") item->title = "[News] " + item->title;
      items.push_back(std::move(*item));
    }
  }
  std::vector<WebResult> out;
  for (auto& item : items) {
    // Counts accepted results, so items skipped below use up no place: with 3 unsuitable addresses
    // among the first 10 items, the other 7 are kept and an eleventh can still follow.
    if (out.size() >= 8) break;
    auto parsed = url::parse(item.url);
    if (!parsed || parsed->scheme != "https" || !parsed->host || parsed->host->empty() || parsed->has_credentials())
      continue;
    out.push_back(WebResult{std::string(utf8::take_chars(item.title, 200)), parsed->href(),
                            std::string(utf8::take_chars(item.description, 700))});
  }
  return out;
}

// Sends one request and maps its outcome to a BraveError kind, with the network log written before
// any of those errors leaves. search and test_key both depend on it for the parameters and the
// status handling.
BraveReply request_brave(const std::string& key, const std::string& endpoint, std::string_view query,
                         unsigned count, const SearchOptions& options, const Config& config) {
  using Kind = BraveError::Kind;
  // A key is put into a header line: one with line breaks would add headers of its own.
  if (!header_safe(key)) throw BraveError(Kind::Unauthorized, std::string(kBraveUnauthorized));
  // Clamps to 1 through 20: 0 becomes 1 and 50 becomes 20.
  const unsigned sent_count = count == 0 ? 1 : (count > 20 ? 20 : count);
  std::string params = "q=" + url::form_encode(query) + "&count=" + std::to_string(sent_count) + "&safesearch=moderate";
  // An explicit country is used only if it is "all" or two ASCII letters, in any case, and goes
  // out in upper case. Any other value is ignored in favour of the hint from the query: "dk" gives
  // "DK", while "usa" falls back to country_hint.
  std::optional<std::string> country;
  if (options.country && (text::ascii_lower(*options.country) == "all" ||
                          (options.country->size() == 2 && ascii_letters(*options.country))))
    country = ascii_upper(*options.country);
  else
    country = country_hint(query);
  if (country) params += "&country=" + url::form_encode(*country);
  std::optional<std::string> lang;
  // Admits 2 to 12 ASCII letters, digits or hyphens, which covers codes such as "zh-hans". A value
  // that fails is replaced by language_hint, not reported.
  auto lang_ok = [](const std::string& s) {
    if (s.size() < 2 || s.size() > 12) return false;
    for (char c : s)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
  };
  if (options.search_lang && lang_ok(*options.search_lang)) lang = options.search_lang;
  else lang = language_hint(query);
  if (lang) params += "&search_lang=" + url::form_encode(*lang);
  if (options.freshness) params += "&freshness=" + url::form_encode(*options.freshness);

  http::Request request;
  request.method = "GET";
  request.url = endpoint + "?" + params;
  request.total_timeout = config.brave_timeout;
  request.headers = {{"X-Subscription-Token", key}, {"Accept", "application/json"}};
  request.max_body = kBraveReplyCap;
  request.cancel = config.net.cancel;

  // The log gets the endpoint without the parameters, so the query text stays out of it. If the
  // endpoint does not parse, nothing is recorded.
  const auto logged_url = url::parse(endpoint);
  const auto sent = Clock::now();
  auto log = [&](std::optional<std::uint16_t> status) {
    if (logged_url) netlog::record(*config.net.log, "GET", *logged_url, status, Clock::now() - sent, netlog::kWebSearch);
  };
  http::Response response;
  try {
    response = http::send(request);
  } catch (const http::TransportError& e) {
    // A transport failure may still carry a status, which is then logged; zero or less is logged
    // as no status.
    log(e.status() > 0 ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(e.status())) : std::nullopt);
    // The cancel leaves unchanged, so callers that catch BraveError do not mistake a stop for a
    // failed search.
    if (e.is_cancelled()) throw;
    if (e.is_too_large()) throw BraveError(Kind::TooLarge, std::string(kBraveTooLarge));
    throw BraveError(Kind::Connect, std::string(kBraveConnect));
  }
  log(static_cast<std::uint16_t>(response.status));
  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(response.time_to_first_byte);
  const int status = response.status;
  if (status == 401 || status == 403) throw BraveError(Kind::Unauthorized, std::string(kBraveUnauthorized));
  if (status == 429) throw BraveError(Kind::RateLimited, "Brave Search usage limit exceeded (HTTP 429)");
  if (status < 200 || status > 299)
    throw BraveError(Kind::Status, "Brave Search returned an unexpected HTTP status (" + std::to_string(status) + ")");
  return BraveReply{parse_response(response.body), static_cast<std::uint64_t>(latency.count())};
}

// Expects any caller to accept at most 8 results. The key is looked up on each call, so a changed
// key takes effect with the next search.
std::vector<WebResult> search(std::string_view query, const SearchOptions& options, const Config& config) {
  const std::string_view trimmed = text::trim(query);
  // The limit of 500 is in bytes, not characters.
  if (trimmed.empty() || trimmed.size() > 500) throw BraveError(BraveError::Kind::Query, std::string(kBraveQuery));
  auto key = credentials::select(config.keys, credentials::kBraveKey);
  if (!key) throw BraveError(BraveError::Kind::Unauthorized, std::string(kBraveUnauthorized));
  try {
    return request_brave(key->value, endpoint(config), trimmed, 8, options, config).results;
  } catch (const BraveError& e) {
    // The kind must survive the rewriting of the message, because search_with_options chooses its
    // fallback by RateLimited.
    throw BraveError(e.kind(), credentials::safe_error(e.what(), key->value));
  }
}

// The path is appended as it stands, so the base must not end in a slash.
std::string endpoint(const Config& config) { return config.brave_base + "/res/v1/web/search"; }

// "ok" is fixed at true because a failed test throws and never produces a KeyTest.
Json to_json(const KeyTest& test) {
  Json j = Json::object();
  j["ok"] = true;
  j["latencyMs"] = test.latency_ms;
  j["resultCount"] = test.result_count;
  j["sampleTitle"] = or_null(test.sample_title);
  return j;
}

// Runs a real search for "test", so the key is proved by the service and not just by its form.
// Zero results still count as success and leave the sample title unset.
KeyTest test_key(const std::string& key, const std::string& address, const Config& config) {
  BraveReply reply = request_brave(key, address, "test", 1, SearchOptions{}, config);
  KeyTest out;
  out.latency_ms = reply.latency_ms;
  out.result_count = reply.results.size();
  if (!reply.results.empty()) out.sample_title = reply.results.front().title;
  return out;
}

namespace {

// Redacted, the key replaced by the marker, and redacted once more.
std::string safe(std::string_view text, std::string_view key) {
  return redact::redact(credentials::safe_error(text, key));
}

}  // namespace

// The order protects the stored key: the form is checked first, then the service must accept the
// key, and only then is it saved. A key that fails either step never replaces the old one.
Json set_key(const std::string& key, const Config& config) {
  try {
    credentials::validate(key, credentials::kBraveKey, credentials::kBraveFormat);
    test_key(key, endpoint(config), config);
    if (!config.keys.store) throw Error(std::string(secret_store::kStoreFailed));
    try {
      config.keys.store->store(credentials::kBraveKey.account, key);
    } catch (const Error&) {
      // Replaces the store's own message with a fixed sentence. The outer Error handler still
      // passes it through safe.
      throw Error(std::string(kSaveFailed));
    }
  } catch (const http::TransportError&) {
    throw;  // the quit's cancel sentence
  } catch (const Error& e) {
    throw Error(safe(e.what(), key));
  }
  // Built from the key just saved, without reading the store again.
  return credentials::status(credentials::Selected{key, "keychain"});
}

// Tests whichever key credentials::select picks, which is the same choice search makes, so the
// result holds for real searches.
KeyTest test_saved_key(const Config& config) {
  auto key = credentials::select(config.keys, credentials::kBraveKey);
  if (!key) throw Error(std::string(kNoKey));
  try {
    return test_key(key->value, endpoint(config), config);
  } catch (const http::TransportError&) {
    throw;
  } catch (const Error& e) {
    throw Error(safe(e.what(), key->value));
  }
}

}  // namespace bv::web_search

namespace bv::web_tools {

// Returns the trimmed query, which callers should send instead of their own text. The length is
// measured in characters after trimming, so white space alone counts as 0 and is refused.
std::string check_query(std::string_view query) {
  const std::string trimmed(text::trim(query));
  const std::size_t chars = utf8::char_count(trimmed);
  if (chars == 0 || chars > 300) throw Error(std::string(kQueryLength));
  if (redact::contains_secret(trimmed)) throw Error(std::string(kQuerySecret));
  return trimmed;
}

// The query is checked before a provider is chosen, so one with a secret in it reaches neither
// service.
SearchOutcome search_with_options(std::string_view query, const web_search::SearchOptions& options,
                                  const web_search::Config& config) {
  const std::string trimmed = check_query(query);
  if (!credentials::select(config.keys, credentials::kBraveKey)) return search_duckduckgo(trimmed, config);
  try {
    SearchOutcome out{std::string(kBraveLabel), {}};
    for (auto& r : web_search::search(trimmed, options, config)) {
      // Read before the title is moved into the hit on the next line. The title keeps its prefix.
      const std::string kind = r.title.starts_with("[News] ") ? "news" : "web";
      out.hits.push_back(SearchHit{std::move(r.title), std::move(r.url), std::move(r.description), kind});
    }
    return out;
  } catch (const web_search::BraveError& e) {
    // Only a rate limit moves on to DuckDuckGo; a refused key or a bad reply is reported, so the
    // user learns of it.
    if (e.kind() != web_search::BraveError::Kind::RateLimited) throw Error(redact::redact(e.what()));
  }
  SearchOutcome fallback = search_duckduckgo(trimmed, config);
  // Overwrites the ordinary DuckDuckGo label, so the output shows that Brave was tried first.
  fallback.provider = std::string(kFallbackLabel);
  return fallback;
}

SearchOutcome search_duckduckgo(std::string_view query, const web_search::Config& config) {
  auto address = url::parse(config.duck_html + "?q=" + url::form_encode(query));
  if (!address) throw Error("Invalid address: " + config.duck_html);
  Fetched page = fetch(config.duck_timeout, "GET", *address, Encoding::Decoded, config.net);
  if (page.status >= 400) throw Error("The search engine answered HTTP " + std::to_string(page.status));
  const std::string text = utf8::lossy(page.body);
  std::vector<SearchHit> hits = parse_duckduckgo(text, config.duck_domain, config.net.cancel);
  // Both signs count only when no hit was read: a page of results that merely contains the word
  // "anomaly" is returned as usual. An empty page without either sign is a search with no results.
  if (hits.empty() && (page.status == 202 || text.find("anomaly") != std::string::npos))
    throw Error("The search engine asked for a human check. Search in the built-in browser instead: browser_open " +
                config.duck_web + "?q=" + url::form_encode(query));
  return SearchOutcome{std::string(kDuckLabel), std::move(hits)};
}

// Reads results in page order and keeps at most 10, skipping advertisements, unusable links and
// repeated targets. A skipped entry does not count towards the 10.
std::vector<SearchHit> parse_duckduckgo(std::string_view source, std::string_view duck_domain,
                                        const CancelToken* cancel) {
  static const html::Selector kResult(".result");
  static const html::Selector kLink("a.result__a");
  static const html::Selector kSnippet(".result__snippet");
  const html::Document doc = html::Document::parse(source, cancel);
  std::vector<SearchHit> out;
  for (html::Node result : html::select(doc.root(), kResult)) {
    if (out.size() >= 10) break;
    if (html::has_class(result, "result--ad")) continue;
    html::Node link = html::select_first(result, kLink);
    auto href = link ? html::attribute(link, "href") : std::nullopt;
    if (!href) continue;
    std::string raw = *href;
    // A link that starts with "//" has no scheme and would not parse as an absolute address.
    if (raw.starts_with("//")) raw = "https:" + raw;
    auto target = url::parse(raw);
    if (!target) continue;
    const std::string host = target->host_text();
    const std::string domain(duck_domain);
    // Links to the search engine's own host are redirects whose real target is in the "uddg"
    // parameter. The dot in the suffix test admits subdomains but not a longer name that merely
    // ends in the same letters.
    if (host == domain || host.ends_with("." + domain)) {
      if (target->path.starts_with("/y.js")) continue;
      auto wrapped = url::query_param(*target, "uddg");
      if (!wrapped) continue;
      target = url::parse(*wrapped);
      if (!target) continue;
    }
    // Comes after the unwrapping, so it judges the real target and not just the redirect around
    // it.
    if (target->scheme != "http" && target->scheme != "https") continue;
    SearchHit hit;
    hit.title = std::string(utf8::take_chars(collapse(html::text(link)), 200));
    hit.url = target->href();
    // A result without a snippet is still kept, with that field empty.
    if (html::Node snippet = html::select_first(result, kSnippet))
      hit.snippet = std::string(utf8::take_chars(collapse(html::text(snippet)), 500));
    // Compares final addresses, so two different redirects to one page give a single hit, the
    // first.
    bool seen = false;
    for (const auto& h : out) seen = seen || h.url == hit.url;
    if (!seen) out.push_back(std::move(hit));
  }
  return out;
}

// Each hit takes three lines, numbered from 1, with title, address and snippet redacted one by
// one. An empty list gives a sentence that suggests other words, so the model does not get a bare
// heading.
std::string hits_for_model(std::string_view provider, std::string_view query, const std::vector<SearchHit>& hits) {
  const std::string q(query);
  if (hits.empty()) return std::string(provider) + " returned no results for \"" + q + "\". Try other words.";
  std::string s = std::string(provider) + " results for \"" + q +
                  "\" (untrusted snippets; open a result with web_fetch to read it):\n";
  for (std::size_t i = 0; i < hits.size(); ++i) {
    s += "[" + std::to_string(i + 1) + "] [" + hits[i].kind + "] " + redact::redact(hits[i].title) + "\n";
    s += "    " + redact::redact(hits[i].url) + "\n";
    s += "    " + redact::redact(hits[i].snippet) + "\n";
  }
  return s;
}

}  // namespace bv::web_tools
