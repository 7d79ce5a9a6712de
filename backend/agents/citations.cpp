/*
 * Numbers sources by their position in a vector, with a map from (kind, id) to that number, so the
 * vector may only grow: removing or reordering an entry would break both citations and lookups.
 */
#include "agents/citations.h"

namespace kesto::agents {

std::int64_t CitationRegistry::add(Source source) {
  // The key is copied before source is moved from; the number is the size after the push, so the
  // first source gets 1.
  auto key = std::make_pair(source.kind, source.id);
  if (auto it = by_key_.find(key); it != by_key_.end()) return it->second;
  ordered_.push_back(std::move(source));
  auto n = static_cast<std::int64_t>(ordered_.size());
  by_key_.emplace(std::move(key), n);
  return n;
}

nlohmann::ordered_json CitationRegistry::flush() const {
  auto list = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < ordered_.size(); ++i) {
    const Source& s = ordered_[i];
    list.push_back({{"n", static_cast<std::int64_t>(i + 1)},
                    {"kind", s.kind},
                    {"id", s.id},
                    {"title", s.title},
                    {"url", s.url},
                    {"excerpt", s.excerpt ? nlohmann::ordered_json(*s.excerpt)
                                          : nlohmann::ordered_json(nullptr)}});
  }
  return list;
}

}  // namespace kesto::agents
