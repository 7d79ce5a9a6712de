// The per-request registry of numbered sources. Every knowledge lookup of a chat registers what it
// found and hands the model the number to cite as [N]; at the end of the answer the list goes to
// the user interface in the same numbering. Numbers run 1, 2, 3, ... without gaps in order of
// first registration, and a (kind, id) pair keeps one number (and its first title, url and
// excerpt) for the whole request. One registry per request; not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kesto::agents {

struct Source {
  std::string kind;  // "snpedia", "pubmed", "clinvar"
  std::string id;
  std::string title;
  std::string url;
  std::optional<std::string> excerpt;
};

class CitationRegistry {
 public:
  // The number of the source: its existing one when (kind, id) is known.
  std::int64_t add(Source source);
  // [{n, kind, id, title, url, excerpt}] in number order; the registry keeps its sources.
  nlohmann::ordered_json flush() const;
  std::size_t size() const { return ordered_.size(); }

 private:
  std::map<std::pair<std::string, std::string>, std::int64_t> by_key_;
  std::vector<Source> ordered_;
};

}  // namespace kesto::agents
