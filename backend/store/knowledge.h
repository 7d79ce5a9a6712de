// Repository operations for the shared knowledge tables (enrichment cache, tag catalogue) and the
// per-user provider choice (`user_state`). Same rules as store/repository.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.h"

namespace kesto::store {

// Insert, or replace the payload and fetch time of an existing (rsid, source) row. Concurrent
// calls for the same new key both succeed; the later payload wins.
void cache_enrichment(std::string_view rsid, std::string_view source,
                      std::string_view payload_json);
// The stored payload text ("null" included), or nullopt when there is no row.
std::optional<std::string> get_cached_enrichment(std::string_view rsid, std::string_view source);

// Records that `user_id` looked the SNPedia page of `rsid` up (the first time counts; later ones
// change nothing). Only these markers rank and show as looked up in that user's lists.
void record_snpedia_lookup(std::string_view rsid, const std::string& user_id);

struct Tag {
  std::string slug;
  std::string label;
  std::string description;
};
struct TagSummary {
  Tag tag;
  std::int64_t gene_count = 0;
  std::int64_t variant_count = 0;
};
struct TagVariant {
  Variant variant;
  std::string source;  // "direct" or "gene"
};
struct TagItems {
  std::vector<std::string> genes;
  std::vector<TagVariant> variants;
};

std::vector<TagSummary> list_tags();
std::optional<Tag> get_tag(std::string_view slug);
std::vector<Tag> get_tags_for_variant(std::string_view rsid);
std::vector<Tag> get_tags_for_gene(std::string_view gene);
TagItems get_items_for_tag(std::string_view slug,
                           std::optional<std::int64_t> genome_id = std::nullopt,
                           const std::string& user_id = "local");

struct UserState {
  std::string user_id;
  std::string llm_provider;
  std::optional<std::string> llm_api_key;  // clear text for the caller; encrypted at rest
  bool has_api_key = false;                // a non-empty key is stored (known without opening it)
  std::optional<std::string> llm_model;
  std::string updated_at;
};

// Changes for upsert_user_state: a field left empty is not touched; an inner nullopt stores null.
struct UserStateChanges {
  std::optional<std::string> llm_provider;
  std::optional<std::optional<std::string>> llm_api_key;
  std::optional<std::optional<std::string>> llm_model;
};

// With `open_key` false the stored key is not decrypted: `llm_api_key` stays empty and only
// `has_api_key` tells whether there is one (no encryption key is needed for that).
std::optional<UserState> get_user_state(const std::string& user_id, bool open_key = true);
// Creates the row (provider "anthropic") when missing, applies the changes, sets updated_at.
// Storing an API key needs the `user_key_encryption_key` setting; without it the call fails with
// StoreError rather than keeping the key in clear text.
UserState upsert_user_state(const std::string& user_id, const UserStateChanges& changes);

}  // namespace kesto::store
