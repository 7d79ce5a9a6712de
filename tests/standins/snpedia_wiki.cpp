/*
 * Imitates a wiki's query endpoint for batches of titles, using pages and redirects that the test
 * supplies. A request meets the counted failures first, then the failures chosen by title, then
 * the checks of its parameters and batch size. Only after these is each title normalised,
 * redirected and looked up. The reply lists both kinds of renaming, so a caller can follow an
 * asked title to the one its page carries. One mutex guards the state throughout.
 */
#include "snpedia_wiki.h"

#include <cctype>

namespace kesto::standins {

using nlohmann::json;

namespace {

// MediaWiki's title normalisation for the main namespace: "_" is a blank, the first letter is
// upper case.
std::string normalised(std::string title) {
  for (char& c : title)
    if (c == '_') c = ' ';
  // For example, "rs53576" becomes "Rs53576". The cast to unsigned char is needed because toupper
  // is undefined for negative values.
  if (!title.empty())
    title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
  return title;
}

StandinResponse failure(SnpediaStandin::Failure how) {
  if (how == SnpediaStandin::Failure::status_503)
    return StandinResponse::text("Service Unavailable", 503);
  return StandinResponse::json(
      {{"error",
        {{"code", "maxlag"}, {"info", "Waiting for a database server: 3 seconds lagged."}}},
       {"servedby", "standin"}});
}

}  // namespace

SnpediaStandin::SnpediaStandin() {
  server_.on("GET", "/w/api.php", [this](const RecordedRequest& r) { return answer(r); });
}

void SnpediaStandin::page(const std::string& title, std::string markup) {
  std::lock_guard lock(mutex_);
  // Setting a page again changes its markup but keeps its id. Titles are stored as given while
  // requests look them up normalised, so a page has to be entered with a capital first letter and
  // blanks; the same holds for both ends of a redirect.
  auto it = pages_.find(title);
  long id = it != pages_.end() ? it->second.first : next_id_++;
  pages_[title] = {id, std::move(markup)};
}

void SnpediaStandin::redirect(const std::string& from, const std::string& to) {
  std::lock_guard lock(mutex_);
  redirects_[from] = to;
}

void SnpediaStandin::fail(int count, Failure how) {
  std::lock_guard lock(mutex_);
  failures_ = count;
  how_ = how;
}

void SnpediaStandin::fail_when(TitlesMatch match, Failure how) {
  std::lock_guard lock(mutex_);
  // The predicate is kept and later runs in answer with the mutex held, so it should be quick and
  // not call this object's setters.
  failing_titles_ = std::move(match);
  failing_how_ = how;
}

std::vector<std::string> SnpediaStandin::titles_of(const RecordedRequest& r) {
  std::vector<std::string> titles;
  const std::string all = r.query_param("titles").value_or("");
  std::size_t start = 0;
  // Empty entries are dropped: "Rs1||Rs2|" gives two titles.
  while (start <= all.size()) {
    auto bar = all.find('|', start);
    std::string t = all.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    if (!t.empty()) titles.push_back(t);
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return titles;
}

StandinResponse SnpediaStandin::answer(const RecordedRequest& r) {
  std::lock_guard lock(mutex_);
  const auto titles = titles_of(r);
  // A counted failure is spent whatever the request asks for, even if the title predicate would
  // have failed it anyway.
  if (failures_ > 0) {
    --failures_;
    return failure(how_);
  }
  if (failing_titles_ && failing_titles_(titles)) return failure(failing_how_);
  // An absent parameter compares unequal as well, so it gets the same error.
  if (r.query_param("action") != "query" || r.query_param("prop") != "revisions")
    return StandinResponse::json({{"error", {{"code", "badvalue"}, {"info", "unsupported"}}}});
  // Exactly 50 titles still pass, and repeated titles count each time.
  if (titles.size() > 50) {
    return StandinResponse::json(
        {{"error",
          {{"code", "toomanyvalues"},
           {"info", "Too many values supplied for parameter \"titles\". The limit is 50."}}}});
  }
  json normalized = json::array();
  json redirects = json::array();
  json pages = json::object();
  // Missing pages take the keys -1, -2 and so on, which keeps them apart in the pages object and
  // clear of real ids.
  long missing_id = -1;
  for (const auto& asked : titles) {
    std::string title = normalised(asked);
    if (title != asked)
      normalized.push_back({{"fromencoded", false}, {"from", asked}, {"to", title}});
    // Only one step is followed: with A to B and B to C, asking for A ends at B.
    if (auto to = redirects_.find(title); to != redirects_.end()) {
      redirects.push_back({{"from", title}, {"to", to->second}});
      title = to->second;
    }
    auto it = pages_.find(title);
    if (it == pages_.end()) {
      pages[std::to_string(missing_id--)] = {{"ns", 0}, {"title", title}, {"missing", ""}};
      continue;
    }
    // Two asked titles that lead to one page share its id as key, so the page appears once.
    pages[std::to_string(it->second.first)] = {
        {"pageid", it->second.first},
        {"ns", 0},
        {"title", title},
        {"revisions", json::array({{{"slots",
                                     {{"main",
                                       {{"contentmodel", "wikitext"},
                                        {"contentformat", "text/x-wiki"},
                                        {"*", it->second.second}}}}}}})}};
  }
  json query = json::object();
  // These two members are left out when nothing was renamed, so a caller must not expect them in
  // each reply.
  if (!normalized.empty()) query["normalized"] = normalized;
  if (!redirects.empty()) query["redirects"] = redirects;
  query["pages"] = pages;
  return StandinResponse::json({{"batchcomplete", ""}, {"query", query}});
}

}  // namespace kesto::standins
