#include "enrich/snpedia.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "enrich/response_cache.h"
#include "net/retry.h"
#include "net/shared_client.h"
#include "settings.h"
#include "store/knowledge.h"
#include "telemetry/log.h"
#include "text.h"

namespace kesto::enrich {
namespace {

using Json = nlohmann::ordered_json;

const log::Logger& logger() {
  static const log::Logger l = log::get_logger("kesto.enrich.snpedia");
  return l;
}

std::timed_mutex g_in_flight;  // one SNPedia request at a time, process-wide

struct Template {
  std::string name;
  std::vector<std::pair<std::string, std::string>> named;
  std::vector<std::string> unnamed;
};

// Innermost templates: "{{", a body without any brace, "}}".
std::vector<Template> templates(std::string_view text) {
  std::vector<Template> out;
  std::size_t i = 0;
  while (i + 1 < text.size()) {
    if (text[i] != '{' || text[i + 1] != '{') {
      ++i;
      continue;
    }
    std::size_t j = i + 2;
    while (j < text.size() && text[j] != '{' && text[j] != '}') ++j;
    if (j + 1 < text.size() && text[j] == '}' && text[j + 1] == '}') {
      std::string_view body = text::trim(text.substr(i + 2, j - i - 2));
      Template t;
      std::size_t start = 0;
      bool first = true;
      while (true) {
        auto bar = body.find('|', start);
        std::string_view piece = body.substr(
            start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
        if (first) {
          t.name = text::lower(text::trim(piece));
          first = false;
        } else if (auto eq = piece.find('='); eq != std::string_view::npos) {
          t.named.emplace_back(text::lower(text::trim(piece.substr(0, eq))),
                               std::string(text::trim(piece.substr(eq + 1))));
        } else if (!text::trim(piece).empty()) {
          t.unnamed.emplace_back(text::trim(piece));
        }
        if (bar == std::string_view::npos) break;
        start = bar + 1;
      }
      out.push_back(std::move(t));
      i = j + 2;
    } else {
      ++i;
    }
  }
  return out;
}

std::optional<std::string> param(const std::vector<std::pair<std::string, std::string>>& block,
                                 std::string_view name) {
  std::optional<std::string> value;
  for (const auto& [k, v] : block)
    if (k == name) value = v;  // a later value replaces an earlier one
  return value;
}

Json text_or_null(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

std::optional<double> parse_number(std::string_view raw) {
  return text::parse_decimal_number(text::trim(raw));
}

std::string page_url(const std::string& api_url, const std::string& title) {
  std::string base = api_url;
  auto q = base.find('?');
  if (q != std::string::npos) base.erase(q);
  const std::string api = "api.php";
  if (base.size() >= api.size() && base.compare(base.size() - api.size(), api.size(), api) == 0) {
    base.erase(base.size() - api.size());
  } else if (base.empty() || base.back() != '/') {
    base += '/';
  }
  return base + "index.php/" + title;
}

struct FetchFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The page markup from an API reply; nullopt when there is no page or it has no text. A reply
// that answers no query at all (an `error` member, as for maxlag, rate limits or a read-only
// wiki, or no `query.pages`) is a failed attempt, never "no page".
std::optional<std::string> markup_of(const Json& reply) {
  if (auto err = reply.find("error"); err != reply.end()) {
    std::string what = "SNPedia answered an error";
    if (err->is_object() && err->contains("code") && (*err)["code"].is_string())
      what += ": " + (*err)["code"].get<std::string>();
    throw FetchFailed(what);
  }
  auto query = reply.find("query");
  if (query == reply.end() || !query->is_object()) throw FetchFailed("SNPedia reply without query");
  auto pages = query->find("pages");
  if (pages == query->end() || !(pages->is_object() || pages->is_array()))
    throw FetchFailed("SNPedia reply without query.pages");
  if (pages->empty()) return std::nullopt;
  const Json& page = pages->is_array() ? pages->front() : pages->begin().value();
  if (!page.is_object() || page.contains("missing")) return std::nullopt;
  auto revisions = page.find("revisions");
  if (revisions == page.end() || !revisions->is_array() || revisions->empty()) return std::nullopt;
  const Json& rev = revisions->front();
  const Json* holder = &rev;
  if (rev.contains("slots") && rev["slots"].is_object() && rev["slots"].contains("main"))
    holder = &rev["slots"]["main"];
  for (const char* field : {"*", "content"}) {
    auto it = holder->find(field);
    if (it != holder->end() && it->is_string() && !it->get<std::string>().empty())
      return it->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> markup_of_reply(std::string_view body) {
  auto parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object())
    throw FetchFailed("SNPedia reply is not a JSON object");
  return markup_of(parsed);
}

namespace {

std::optional<std::string> fetch_wikitext(const std::string& title,
                                          const std::function<bool()>& cancelled) {
  auto settings = get_settings();
  net::HttpRequest req;
  req.url = settings->snpedia_api_url;
  req.query = {{"action", "query"},   {"format", "json"},  {"prop", "revisions"},
               {"rvprop", "content"}, {"rvslots", "main"}, {"titles", title},
               {"redirects", "1"}};
  req.headers = {{"User-Agent", SNPEDIA_USER_AGENT}, {"Accept", "application/json"}};
  req.timeout = std::chrono::seconds(20);
  req.cancelled = cancelled;
  auto client = net::client_or_new();
  net::RetryPolicy policy{.attempts = 3,
                          .multiplier = 1,
                          .min_wait = std::chrono::seconds(2),
                          .max_wait = std::chrono::seconds(10)};
  auto stop = [&] { return cancelled && cancelled(); };
  std::optional<std::string> reply = net::with_retry(
      policy,
      [&] {
        net::HttpResponse res;
        {
          std::unique_lock gate(g_in_flight, std::defer_lock);
          while (!gate.try_lock_for(std::chrono::milliseconds(50))) {
            if (stop()) throw FetchFailed("SNPedia look-up cancelled");
          }
          if (stop()) throw FetchFailed("SNPedia look-up cancelled");
          res = client->request(req);
          if (res.status >= 400)
            throw FetchFailed("SNPedia answered HTTP " + std::to_string(res.status));
        }
        return markup_of_reply(res.body);
      },
      nullptr, cancelled);
  return reply;
}

// Wiki links to their text: "[[target|label]]" to label (labelled pass), "[[target]]" to target.
std::string unlink(const std::string& in, bool labelled) {
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    if (in.compare(i, 2, "[[") == 0) {
      std::size_t j = i + 2;
      std::size_t bar = std::string::npos;
      while (j < in.size() && in[j] != ']') {
        if (in[j] == '|') {
          if (bar != std::string::npos) break;  // a second '|' cannot be part of a link here
          bar = j;
        }
        ++j;
      }
      bool closed = j + 1 < in.size() && in[j] == ']' && in[j + 1] == ']';
      if (labelled && closed && bar != std::string::npos && bar > i + 2 && j > bar + 1) {
        out.append(in, bar + 1, j - bar - 1);
        i = j + 2;
        continue;
      }
      if (!labelled && closed && bar == std::string::npos && j > i + 2) {
        out.append(in, i + 2, j - i - 2);
        i = j + 2;
        continue;
      }
    }
    out.push_back(in[i]);
    ++i;
  }
  return out;
}

// Removes `mark` pairs around text within one line, each opening mark taking the nearest closing
// one: bold ''' and italic '' markup.
std::string unwrap(const std::string& in, std::string_view mark) {
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    if (in.compare(i, mark.size(), mark) == 0) {
      std::size_t body = i + mark.size();
      std::size_t end = in.find(mark, body + 1);
      std::size_t newline = in.find('\n', body);
      if (end != std::string::npos && (newline == std::string::npos || newline >= end)) {
        out.append(in, body, end - body);
        i = end + mark.size();
        continue;
      }
    }
    out.push_back(in[i]);
    ++i;
  }
  return out;
}

}  // namespace

std::string title_for(std::string_view rsid) {
  std::string t = text::lower(rsid);
  if (!t.empty()) t[0] = text::to_upper(t[0]);
  return t;
}

std::string snpedia_page_url(std::string_view rsid) {
  return page_url(get_settings()->snpedia_api_url, title_for(rsid));
}

std::string extract_intro(std::string_view markup) {
  std::size_t start = 0;
  int depth = 0;
  bool opened = false;
  for (std::size_t i = 0; i + 1 < markup.size(); ++i) {
    if (markup[i] == '{' && markup[i + 1] == '{') {
      ++depth;
      opened = true;
    } else if (markup[i] == '}' && markup[i + 1] == '}') {
      --depth;
      if (opened && depth == 0) {
        start = i + 2;
        break;
      }
    }
  }
  std::string intro(text::trim(markup.substr(std::min(start, markup.size()))));
  std::size_t cut = intro.size();
  for (const char* stop : {"\n==", "{{", "\n[[Category"}) cut = std::min(cut, intro.find(stop));
  intro.resize(cut);
  intro = unlink(intro, true);
  intro = unlink(intro, false);
  intro = unwrap(intro, "'''");
  intro = unwrap(intro, "''");
  std::string flat;
  for (std::size_t i = 0; i < intro.size(); ++i) {
    if (intro[i] != '\n') {
      flat.push_back(intro[i]);
    } else if (i == 0 || intro[i - 1] != '\n') {
      flat.push_back(' ');  // a run of line breaks becomes one space
    }
  }
  intro = std::move(flat);
  return text::utf8_prefix(text::trim(intro), 800);
}

nlohmann::ordered_json parse_rs_wikitext(std::string_view markup, std::string_view rsid) {
  std::vector<std::pair<std::string, std::string>> block;
  Json genotypes = Json::array();
  for (auto& t : templates(markup)) {
    if (t.name == "rsnum") {
      for (auto& p : t.named) block.push_back(std::move(p));
    } else if (t.name == "genotype") {
      Json row = Json::object();
      for (const auto& [k, v] : t.named) row[k] = v;
      if (t.unnamed.size() >= 2)
        row["_genotype"] = t.unnamed[1];
      else if (t.unnamed.size() == 1)
        row["_genotype"] = t.unnamed[0];
      genotypes.push_back(std::move(row));
    }
  }
  Json entry = Json::object();
  entry["rsid"] = text::lower(rsid);
  auto gene = param(block, "gene");
  entry["gene"] = gene && !gene->empty() ? Json(text::upper(*gene)) : Json(nullptr);
  auto chromosome = param(block, "chromosome");
  if (!chromosome || chromosome->empty()) chromosome = param(block, "chrom");
  entry["chromosome"] = text_or_null(chromosome);
  entry["position"] = text_or_null(param(block, "position"));
  entry["orientation"] = text_or_null(param(block, "orientation"));
  entry["stabilized_orientation"] = text_or_null(param(block, "stabilizedorientation"));
  entry["summary"] = extract_intro(markup);
  auto magnitude = param(block, "magnitude");
  auto mag_value = magnitude ? parse_number(*magnitude) : std::nullopt;
  entry["magnitude"] = mag_value ? Json(*mag_value) : Json(nullptr);
  auto repute = param(block, "repute");
  std::string rep = repute ? text::lower(*repute) : "";
  entry["repute"] = rep == "bad" || rep == "good" || rep == "mixed" ? Json(rep) : Json(nullptr);
  entry["genotypes"] = std::move(genotypes);
  return entry;
}

SnpediaAnswer lookup_snpedia(std::string_view rsid_in, const std::function<bool()>& cancelled) {
  const std::string rsid = text::lower(rsid_in);
  const std::string key = "snpedia:" + rsid;
  if (auto hit = cache().get(key)) {
    if (hit->is_null()) return {.absent = true};
    return {.entry = std::move(hit)};
  }
  if (auto stored = store::get_cached_enrichment(rsid, "snpedia")) {
    auto parsed = Json::parse(*stored, nullptr, false);
    if (!parsed.is_discarded()) {
      cache().set(key, parsed, SNPEDIA_TTL);
      if (parsed.is_null()) return {.absent = true};
      return {.entry = std::move(parsed)};
    }
  }
  const std::string title = title_for(rsid);
  std::optional<std::string> markup;
  try {
    markup = fetch_wikitext(title, cancelled);
  } catch (const std::exception& e) {
    logger().warning("snpedia.http_error", {{"error", e.what()}});
    return {};
  }
  if (!markup) {
    cache().set(key, nullptr, SNPEDIA_TTL);
    store::cache_enrichment(rsid, "snpedia", "null");
    return {.absent = true};
  }
  Json entry = parse_rs_wikitext(*markup, rsid);
  entry["wikitext_chars"] = text::utf8_length(*markup);
  entry["url"] = page_url(get_settings()->snpedia_api_url, title);
  store::cache_enrichment(rsid, "snpedia",
                          entry.dump(-1, ' ', false, Json::error_handler_t::replace));
  cache().set(key, entry, SNPEDIA_TTL);
  return {.entry = std::move(entry)};
}

namespace {

// Python-like float(): numbers, booleans, and text that is a decimal number.
std::optional<double> to_number(const nlohmann::ordered_json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (!v.is_string()) return std::nullopt;
  const std::string s = v.get<std::string>();
  const std::string_view t = text::trim(s);
  if (t.empty()) return std::nullopt;
  return text::parse_decimal_number(t);
}

}  // namespace

SnpediaFields snpedia_fields(std::string_view payload_json, std::string_view genotype) {
  SnpediaFields out;
  if (payload_json.empty()) return out;
  auto payload = nlohmann::ordered_json::parse(payload_json, nullptr, false);
  if (payload.is_discarded() || !payload.is_object()) return out;
  if (auto it = payload.find("magnitude"); it != payload.end() && !it->is_null()) {
    out.magnitude = to_number(*it);  // an entry that is not a number leaves it empty
  }
  if (auto it = payload.find("repute"); it != payload.end()) out.repute = *it;

  auto list = payload.find("genotypes");
  if (list == payload.end() || !list->is_array()) return out;
  const std::string want = text::upper(genotype);
  for (const auto& entry : *list) {
    if (!entry.is_object()) continue;
    std::string have;
    if (auto g = entry.find("_genotype"); g != entry.end() && !g->is_null()) {
      have = g->is_string() ? g->get<std::string>() : g->dump();
    }
    if (text::upper(have) != want) continue;
    for (const auto& [name, value] : entry.items()) {
      if (!name.empty() && name[0] == '_') continue;
      std::string key = text::lower(name);
      if (key.find("freq") == std::string::npos) continue;
      auto number = to_number(value);
      if (!number) continue;
      auto existing = std::find_if(out.freq_pop.begin(), out.freq_pop.end(),
                                   [&](const auto& p) { return p.first == key; });
      if (existing != out.freq_pop.end())
        existing->second = *number;
      else
        out.freq_pop.emplace_back(key, *number);
    }
    break;
  }
  auto find = [&](std::string_view key) -> std::optional<double> {
    for (const auto& [k, v] : out.freq_pop)
      if (k == key) return v;
    return std::nullopt;
  };
  if (auto f = find("freq"); f && *f != 0)
    out.freq = f;
  else if (auto n = find("nhgri_freq"); n && *n != 0)
    out.freq = n;
  else if (!out.freq_pop.empty())
    out.freq = out.freq_pop.front().second;
  return out;
}

}  // namespace kesto::enrich
