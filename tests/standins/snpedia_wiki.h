// Stand-in for SNPedia's MediaWiki API (GET .../w/api.php?action=query&prop=revisions&rvslots=main)
// on 127.0.0.1. Answers as MediaWiki does: several titles in one request ("|"-separated, at most
// 50, more is the `toomanyvalues` error), titles normalised (first letter upper case, "_" to a
// blank) and listed under `query.normalized`, redirects followed and listed under
// `query.redirects`, `query.pages` keyed by page id with the markup in
// `revisions[0].slots.main["*"]`, and titles without a page under negative ids with `missing`.
// Tests give it pages and redirects, and script failures. Every request is recorded.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "standin.h"

namespace kesto::standins {

class SnpediaStandin {
 public:
  enum class Failure { status_503, error_reply };
  using TitlesMatch = std::function<bool(const std::vector<std::string>& titles)>;

  SnpediaStandin();

  // A page under its title as the wiki names it ("Rs1234", "Rs1234(C;T)").
  void page(const std::string& title, std::string markup);
  void redirect(const std::string& from, const std::string& to);
  // The next `count` requests fail.
  void fail(int count, Failure how);
  // Every request whose titles `match` fails until the rule is cleared (nullptr).
  void fail_when(TitlesMatch match, Failure how = Failure::status_503);

  // The address to configure as the sidecar's snpedia_api_url.
  std::string api_url() const { return server_.base_url() + "/w/api.php"; }
  StandinServer& server() { return server_; }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // The titles one request named, in its order.
  static std::vector<std::string> titles_of(const RecordedRequest& r);

 private:
  StandinResponse answer(const RecordedRequest& r);

  mutable std::mutex mutex_;
  std::map<std::string, std::pair<long, std::string>> pages_;  // title → page id, markup
  std::map<std::string, std::string> redirects_;
  long next_id_ = 1000;
  int failures_ = 0;
  Failure how_ = Failure::status_503;
  TitlesMatch failing_titles_;
  Failure failing_how_ = Failure::status_503;
  StandinServer server_;
};

}  // namespace kesto::standins
