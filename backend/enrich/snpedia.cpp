#include "enrich/snpedia.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "enrich/alleles.h"
#include "enrich/response_cache.h"
#include "json_member.h"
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

// The next "|" that separates template parameters: one inside a wiki link ("[[target|label]]",
// as in a genotype's summary) belongs to the link, as MediaWiki reads it.
std::size_t next_bar(std::string_view body, std::size_t from) {
  int links = 0;
  for (std::size_t k = from; k < body.size(); ++k) {
    if (body.compare(k, 2, "[[") == 0) {
      ++links;
      ++k;
    } else if (links > 0 && body.compare(k, 2, "]]") == 0) {
      --links;
      ++k;
    } else if (body[k] == '|' && links == 0) {
      return k;
    }
  }
  return std::string_view::npos;
}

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
        auto bar = next_bar(body, start);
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

// The reply's `query` member. A reply that answers no query at all (an `error` member, as for
// maxlag, rate limits or a read-only wiki, or no `query.pages`) is a failed attempt, never "no
// page".
const Json& query_of(const Json& reply) {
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
  return *query;
}

// The markup of one page object; nullopt when the page is missing, invalid, without revisions or
// without text.
std::optional<std::string> markup_of_page(const Json& page) {
  if (!page.is_object() || page.contains("missing") || page.contains("invalid"))
    return std::nullopt;
  auto revisions = page.find("revisions");
  if (revisions == page.end() || !revisions->is_array() || revisions->empty()) return std::nullopt;
  const Json& rev = revisions->front();
  if (!rev.is_object()) return std::nullopt;
  const Json* holder = &rev;
  if (rev.contains("slots") && rev["slots"].is_object() && rev["slots"].contains("main"))
    holder = &rev["slots"]["main"];
  if (!holder->is_object()) return std::nullopt;
  for (const char* field : {"*", "content"}) {
    auto it = holder->find(field);
    if (it != holder->end() && it->is_string() && !it->get<std::string>().empty())
      return it->get<std::string>();
  }
  return std::nullopt;
}

Json parse_reply(std::string_view body) {
  auto parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object())
    throw FetchFailed("SNPedia reply is not a JSON object");
  return parsed;
}

// `from` → `to` of a reply's `normalized` or `redirects` list.
std::map<std::string, std::string> title_map(const Json& query, const char* member) {
  std::map<std::string, std::string> out;
  auto list = query.find(member);
  if (list == query.end() || !list->is_array()) return out;
  for (const auto& item : *list) {
    auto from = text_member(item, "from");
    auto to = text_member(item, "to");
    if (from && to) out[*from] = *to;
  }
  return out;
}

}  // namespace

std::optional<std::string> markup_of_reply(std::string_view body) {
  const Json reply = parse_reply(body);
  const Json& pages = query_of(reply).at("pages");
  if (pages.empty()) return std::nullopt;
  return markup_of_page(pages.is_array() ? pages.front() : pages.begin().value());
}

WikiPages pages_of_reply(std::string_view body, const std::vector<std::string>& titles) {
  const Json reply = parse_reply(body);
  const Json& query = query_of(reply);
  const Json& pages = query.at("pages");
  std::map<std::string, const Json*> by_title;
  for (const auto& page : pages) {
    if (auto title = text_member(page, "title")) by_title[*title] = &page;
  }
  const auto normalized = title_map(query, "normalized");
  const auto redirects = title_map(query, "redirects");
  WikiPages out;
  for (const auto& asked : titles) {
    std::string title = asked;
    if (auto n = normalized.find(title); n != normalized.end()) title = n->second;
    // The API follows one redirect; a few more hops cost nothing and a loop ends here.
    for (int hop = 0; hop < 4; ++hop) {
      auto r = redirects.find(title);
      if (r == redirects.end()) break;
      title = r->second;
    }
    const Json* page = nullptr;
    if (auto it = by_title.find(title); it != by_title.end()) {
      page = it->second;
    } else if (titles.size() == 1 && !pages.empty()) {
      // One title asked for: the reply's one page is its page, whatever title it carries.
      page = pages.is_array() ? &pages.front() : &pages.begin().value();
      if (auto named = text_member(*page, "title")) title = *named;
    } else if (titles.size() == 1) {
      out[asked] = std::nullopt;  // an empty page list: no such page
      continue;
    }
    // A title the reply does not account for is left out: the caller treats it as unanswered.
    if (page == nullptr) continue;
    auto markup = markup_of_page(*page);
    if (markup)
      out[asked] = WikiPage{title, std::move(*markup)};
    else
      out[asked] = std::nullopt;
  }
  return out;
}

namespace {

// One request for `titles` (at most MAX_TITLES_PER_REQUEST), with the retries and the
// process-wide turn. Throws FetchFailed when every attempt failed or the asker has gone.
WikiPages fetch_pages(const std::vector<std::string>& titles,
                      const std::function<bool()>& cancelled) {
  auto settings = get_settings();
  std::string joined;
  for (const auto& t : titles) joined += (joined.empty() ? "" : "|") + t;
  net::HttpRequest req;
  req.url = settings->snpedia_api_url;
  req.query = {{"action", "query"},   {"format", "json"},  {"prop", "revisions"},
               {"rvprop", "content"}, {"rvslots", "main"}, {"titles", joined},
               {"redirects", "1"}};
  req.headers = {{"User-Agent", SNPEDIA_USER_AGENT}, {"Accept", "application/json"}};
  req.timeout = std::chrono::seconds(20);
  req.cancelled = cancelled;
  auto client = net::client_or_new();
  net::RetryPolicy policy{.attempts = 3,
                          .multiplier = 1,
                          .min_wait = std::chrono::seconds(2),
                          .max_wait = std::chrono::seconds(10)};
  // A closed client (the service is stopping) fails every attempt: no waiting for the next.
  auto stop = [&] { return (cancelled && cancelled()) || client->closed(); };
  return net::with_retry(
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
        return pages_of_reply(res.body, titles);
      },
      nullptr, stop);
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

namespace {

// Wiki markup of running text as plain text: links by their text, no bold or italic marks, each
// run of line breaks one space, trimmed.
std::string plain_text(std::string text) {
  text = unlink(text, true);
  text = unlink(text, false);
  text = unwrap(text, "'''");
  text = unwrap(text, "''");
  std::string flat;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') {
      flat.push_back(text[i]);
    } else if (i == 0 || text[i - 1] != '\n') {
      flat.push_back(' ');  // a run of line breaks becomes one space
    }
  }
  return std::string(text::trim(flat));
}

bool single_allele(std::string_view piece) {
  return piece.size() == 1 && !allele_key(piece).empty();
}

// Both alleles of a genotype row where the template gives them: two single-allele unnamed
// parameters ({{Genotype|C|T|...}}), the named allele1 and allele2, or an unnamed genotype such as
// "(C;T)". Empty when it names none.
std::string row_alleles(const Template& t) {
  if (t.unnamed.size() >= 2 && single_allele(t.unnamed[0]) && single_allele(t.unnamed[1]))
    return allele_key(t.unnamed[0] + ";" + t.unnamed[1]);
  if (auto a1 = param(t.named, "allele1"); a1 && !a1->empty()) {
    auto a2 = param(t.named, "allele2");
    return allele_key(a2 && !a2->empty() ? *a1 + ";" + *a2 : *a1);
  }
  if (t.unnamed.size() >= 2) return allele_key(t.unnamed[1]);
  if (t.unnamed.size() == 1) return allele_key(t.unnamed[0]);
  return {};
}

// The alleles a stored genotype row stands for: `_alleles`, or for rows stored before it was
// kept, its `_genotype` read as a genotype.
std::string stored_row_alleles(const Json& row) {
  for (const char* field : {"_alleles", "_genotype"})
    if (auto text = text_member(row, field)) return allele_key(*text);
  return {};
}

Json magnitude_of(const std::optional<std::string>& raw) {
  auto value = raw ? parse_number(*raw) : std::nullopt;
  return value ? Json(*value) : Json(nullptr);
}

// "bad", "good" or "mixed", lower-cased; null for anything else.
Json repute_of(const std::optional<std::string>& raw) {
  std::string rep = raw ? text::lower(text::trim(*raw)) : "";
  return rep == "bad" || rep == "good" || rep == "mixed" ? Json(rep) : Json(nullptr);
}

// An entry cached before genotype pages were read (or whose genotype pages could not be fetched)
// is fetched again; a known absence is final.
bool complete(const Json& cached) {
  return cached.is_null() || (cached.is_object() && cached.contains("genotype_pages") &&
                              cached["genotype_pages"].is_array());
}

void keep(const std::string& rsid, const Json& entry) {
  store::cache_enrichment(rsid, "snpedia",
                          entry.is_null()
                              ? std::string("null")
                              : entry.dump(-1, ' ', false, Json::error_handler_t::replace));
  cache().set("snpedia:" + rsid, entry, SNPEDIA_TTL);
}

// What the caches hold for a marker: the entry or a known absence (JSON null), nullopt when
// neither holds it. The store copy refills the response cache.
std::optional<Json> cached_entry(const std::string& rsid) {
  const std::string key = "snpedia:" + rsid;
  if (auto hit = cache().get(key)) return hit;
  if (auto stored = store::get_cached_enrichment(rsid, "snpedia")) {
    auto parsed = Json::parse(*stored, nullptr, false);
    if (!parsed.is_discarded()) {
      cache().set(key, parsed, SNPEDIA_TTL);
      return parsed;
    }
  }
  return std::nullopt;
}

// The entry of a marker page (`page` as the wiki answered it), without its genotype pages.
Json entry_of_page(const std::string& rsid, const WikiPage& page) {
  Json entry = parse_rs_wikitext(page.markup, rsid);
  entry["wikitext_chars"] = text::utf8_length(page.markup);
  entry["url"] = page_url(get_settings()->snpedia_api_url, title_for(rsid));
  return entry;
}

// The entry's `genotype_pages` from the answer to its genotype titles; false when the answer
// leaves one of them unaccounted for (the entry is then kept without them and fetched again).
bool add_genotype_pages(Json& entry, const std::vector<std::string>& titles,
                        const WikiPages& answer) {
  Json list = Json::array();
  for (const auto& title : titles) {
    auto it = answer.find(title);
    if (it == answer.end()) return false;
    if (!it->second) continue;  // SNPedia has no page for this genotype
    list.push_back(parse_genotype_page(it->second->markup, it->second->title));
  }
  entry["genotype_pages"] = std::move(list);
  return true;
}

// Requests for groups of titles (one group per marker): whole groups together, at most
// MAX_TITLES_PER_REQUEST titles a request (a group larger than that is split).
std::vector<std::vector<std::string>> batches(const std::vector<std::vector<std::string>>& groups) {
  std::vector<std::vector<std::string>> out;
  for (const auto& group : groups) {
    if (group.empty()) continue;
    if (out.empty() || out.back().size() + group.size() > MAX_TITLES_PER_REQUEST)
      out.emplace_back();
    for (const auto& t : group) {
      if (out.back().size() == MAX_TITLES_PER_REQUEST) out.emplace_back();
      out.back().push_back(t);
    }
  }
  return out;
}

}  // namespace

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
  return text::utf8_prefix(plain_text(std::move(intro)), 800);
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
      if (auto alleles = row_alleles(t); !alleles.empty()) row["_alleles"] = alleles;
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
  entry["magnitude"] = magnitude_of(param(block, "magnitude"));
  entry["repute"] = repute_of(param(block, "repute"));
  entry["genotypes"] = std::move(genotypes);
  return entry;
}

std::vector<std::string> genotype_page_titles(std::string_view markup,
                                              std::string_view page_title) {
  std::map<std::int64_t, std::string> numbered;  // geno1, geno2, ...; a later value wins
  for (const auto& t : templates(markup)) {
    if (t.name != "rsnum") continue;
    for (const auto& [name, value] : t.named) {
      if (name.size() <= 4 || name.compare(0, 4, "geno") != 0) continue;
      std::int64_t n = 0;
      if (!text::parse_signed_decimal(std::string_view(name).substr(4), n) || n < 1) continue;
      if (allele_key(value).empty()) continue;
      std::string genotype(text::trim(value));
      if (genotype.front() != '(') genotype = "(" + genotype + ")";
      numbered[n] = std::move(genotype);
    }
  }
  std::vector<std::string> titles;
  for (const auto& [n, genotype] : numbered) {
    std::string title = std::string(page_title) + genotype;
    if (std::find(titles.begin(), titles.end(), title) == titles.end())
      titles.push_back(std::move(title));
  }
  return titles;
}

nlohmann::ordered_json parse_genotype_page(std::string_view markup, std::string_view title) {
  // The page's Genotype template: the first that names its alleles, else the first.
  std::optional<Template> genotype;
  for (auto& t : templates(markup)) {
    if (t.name != "genotype") continue;
    const bool named = param(t.named, "allele1").has_value();
    if (!genotype || named) genotype = std::move(t);
    if (named) break;
  }
  std::string alleles = genotype ? row_alleles(*genotype) : std::string();
  if (alleles.empty()) {
    // The title's "(C;T)" when the template does not name the alleles.
    auto open = title.rfind('(');
    if (open != std::string_view::npos) alleles = allele_key(title.substr(open));
  }
  auto field = [&](const char* name) {
    return genotype ? param(genotype->named, name) : std::nullopt;
  };
  auto summary = field("summary");
  return {{"title", std::string(title)},
          {"alleles", alleles},
          {"magnitude", magnitude_of(field("magnitude"))},
          {"repute", repute_of(field("repute"))},
          {"summary", summary ? plain_text(*summary) : std::string()},
          {"url", page_url(get_settings()->snpedia_api_url, std::string(title))}};
}

SnpediaAnswer lookup_snpedia(std::string_view rsid_in, const std::function<bool()>& cancelled) {
  const std::string rsid = text::lower(rsid_in);
  std::optional<Json> stale;
  if (auto held = cached_entry(rsid)) {
    if (held->is_null()) return {.absent = true};
    if (complete(*held)) return {.entry = std::move(held)};
    stale = std::move(held);
  }
  const std::string title = title_for(rsid);
  std::optional<WikiPage> page;
  try {
    auto answer = fetch_pages({title}, cancelled);
    if (auto it = answer.find(title); it != answer.end()) page = std::move(it->second);
  } catch (const std::exception& e) {
    logger().warning("snpedia.http_error", {{"error", e.what()}});
    // What was fetched before still answers; it is asked for again next time.
    if (stale) return {.entry = std::move(stale)};
    return {};
  }
  if (!page) {
    keep(rsid, nullptr);
    return {.absent = true};
  }
  Json entry = entry_of_page(rsid, *page);
  // Every genotype page the marker lists, together: which one is the user's stays here.
  const auto titles = genotype_page_titles(page->markup, page->title);
  if (titles.empty()) {
    entry["genotype_pages"] = Json::array();
  } else {
    try {
      WikiPages answer;
      for (const auto& batch : batches({titles})) answer.merge(fetch_pages(batch, cancelled));
      if (!add_genotype_pages(entry, titles, answer))
        logger().warning("snpedia.genotype_pages_unanswered");
    } catch (const std::exception& e) {
      // Kept without its genotype pages; the next look-up asks for them again.
      logger().warning("snpedia.http_error", {{"error", e.what()}});
    }
  }
  keep(rsid, entry);
  return {.entry = std::move(entry)};
}

PrefetchResult prefetch_snpedia(const std::vector<std::string>& rsids,
                                std::chrono::milliseconds pause, const PrefetchProgress& progress,
                                const std::function<bool()>& cancelled) {
  auto stop = [&] { return cancelled && cancelled(); };
  PrefetchResult result;
  std::vector<std::string> wanted;
  std::set<std::string> seen;
  try {
    for (const auto& r : rsids) {
      std::string rsid = text::lower(text::trim(r));
      if (rsid.empty() || !seen.insert(rsid).second) continue;
      auto held = cached_entry(rsid);
      if (held && complete(*held))
        result.held.push_back(rsid);
      else
        wanted.push_back(rsid);
    }
  } catch (const std::exception& e) {
    // The store closed (locked, deleted): nothing to fetch for now.
    logger().warning("snpedia.prefetch_stopped", {{"error", e.what()}});
    result.stopped = true;
    return result;
  }
  const std::size_t total = wanted.size();
  std::size_t done = 0;
  if (progress) progress(done, total);
  bool first_request = true;
  // Polite pacing: a pause before every request but the first.
  auto next_request = [&] {
    if (!first_request) net::sleep_unless_cancelled(pause, cancelled);
    first_request = false;
    return !stop();
  };
  auto finished = [&](const std::string& rsid, const Json& entry) {
    keep(rsid, entry);
    result.held.push_back(rsid);
  };
  struct Pending {
    std::string rsid;
    Json entry;
    std::vector<std::string> titles;
  };
  std::vector<Pending> pending;
  std::size_t next = 0;  // the first pending marker not finished yet
  try {
    // Marker pages, up to MAX_TITLES_PER_REQUEST a request.
    for (std::size_t from = 0; from < wanted.size(); from += MAX_TITLES_PER_REQUEST) {
      const std::size_t to = std::min(wanted.size(), from + MAX_TITLES_PER_REQUEST);
      std::vector<std::string> titles;
      for (std::size_t i = from; i < to; ++i) titles.push_back(title_for(wanted[i]));
      if (!next_request()) break;
      const auto answer = fetch_pages(titles, cancelled);
      for (std::size_t i = from; i < to; ++i) {
        const std::string& rsid = wanted[i];
        auto it = answer.find(title_for(rsid));
        if (it == answer.end()) continue;  // unanswered: left for the next run
        if (!it->second) {
          finished(rsid, nullptr);
          if (progress) progress(++done, total);
          continue;
        }
        Pending p{rsid, entry_of_page(rsid, *it->second),
                  genotype_page_titles(it->second->markup, it->second->title)};
        if (p.titles.empty()) {
          p.entry["genotype_pages"] = Json::array();
          finished(rsid, p.entry);
          if (progress) progress(++done, total);
          continue;
        }
        pending.push_back(std::move(p));
      }
    }
    // Their genotype pages: whole markers together, up to MAX_TITLES_PER_REQUEST titles a
    // request.
    std::vector<std::vector<std::string>> groups;
    for (const auto& p : pending) groups.push_back(p.titles);
    WikiPages answers;
    std::set<std::string> asked;
    for (const auto& batch : batches(groups)) {
      if (!next_request()) break;
      answers.merge(fetch_pages(batch, cancelled));
      asked.insert(batch.begin(), batch.end());
      // The markers whose genotype titles have all been asked for now.
      while (next < pending.size() &&
             std::all_of(pending[next].titles.begin(), pending[next].titles.end(),
                         [&](const std::string& t) { return asked.contains(t); })) {
        Pending& p = pending[next++];
        if (add_genotype_pages(p.entry, p.titles, answers))
          finished(p.rsid, p.entry);
        else
          keep(p.rsid, p.entry);  // without its genotype pages: asked for again next time
        if (progress) progress(++done, total);
      }
    }
  } catch (const std::exception& e) {
    // SNPedia cannot be reached now (or the store closed): the rest waits for the next run.
    logger().warning("snpedia.prefetch_stopped", {{"error", e.what()}});
    result.stopped = true;
  }
  // Marker pages already read keep their entry without genotype pages, as a look-up does.
  try {
    for (; next < pending.size(); ++next) keep(pending[next].rsid, pending[next].entry);
  } catch (const std::exception&) {
    // The store closed: nothing more to keep.
  }
  return result;
}

Json snpedia_genotype(const Json& entry, std::string_view genotype) {
  if (!entry.is_object()) return nullptr;
  auto oriented =
      snpedia_orientation(genotype, text_member(entry, "stabilized_orientation").value_or(""));
  if (!oriented) return nullptr;
  Json page = nullptr;
  if (auto pages = entry.find("genotype_pages"); pages != entry.end() && pages->is_array()) {
    for (const auto& p : *pages) {
      if (auto alleles = text_member(p, "alleles");
          alleles && allele_key(*alleles) == oriented->alleles) {
        page = p;
        break;
      }
    }
  }
  return {{"alleles", oriented->alleles}, {"flipped", oriented->flipped}, {"page", page}};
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

  // The user's genotype as SNPedia writes the marker; its genotype page, when there is one,
  // speaks for the user instead of the marker.
  const Json yours = snpedia_genotype(payload, genotype);
  if (yours.is_null()) return out;  // a no-call matches no genotype row
  if (const Json& page = yours["page"]; page.is_object()) {
    auto m = page.find("magnitude");
    out.magnitude = m != page.end() && !m->is_null() ? to_number(*m) : std::nullopt;
    auto r = page.find("repute");
    out.repute = r != page.end() ? *r : Json(nullptr);
  }
  const std::string want = yours["alleles"].get<std::string>();

  auto list = payload.find("genotypes");
  if (list == payload.end() || !list->is_array()) return out;
  for (const auto& entry : *list) {
    if (!entry.is_object()) continue;
    if (stored_row_alleles(entry) != want) continue;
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
