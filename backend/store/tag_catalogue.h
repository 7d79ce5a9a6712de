// The curated tag catalogue and its seeding into the store.
#pragma once

#include <string>
#include <vector>

namespace kesto::store {

struct TagEntry {
  const char* slug;
  const char* label;
  const char* description;
};

struct TagLinks {
  const char* slug;
  std::vector<const char*> items;  // gene symbols or marker identifiers
};

const std::vector<TagEntry>& tag_entries();
const std::vector<TagLinks>& gene_links();
const std::vector<TagLinks>& marker_links();

// Writes the catalogue into the open store in one transaction: every tag, gene link (symbol upper
// case) and marker link (identifier lower case) whose key is not stored yet. Idempotent; never
// changes a stored tag's label or description and never removes a link. Throws on failure (the
// transaction is rolled back).
void seed_tags();

}  // namespace kesto::store
