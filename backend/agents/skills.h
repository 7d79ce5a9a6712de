// The tools the assistant's model may call: the user's own variants, SNPedia, PubMed, ClinVar,
// and a chart for the chat screen. Every knowledge lookup registers its sources in the request's
// citation registry and hands the model their numbers (`cite_id`). Missing arguments are answered
// with an `error` text for the model, not a failure; failures of the store or a client propagate
// to the orchestrator, which hands the model {"error": ...} instead.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agents/citations.h"

namespace kesto::agents {

using Json = nlohmann::ordered_json;

// What every skill call of one chat request shares.
struct Ctx {
  CitationRegistry registry;
  std::string user_id = "local";  // whose genome the skills read
  // True once the asker has gone: the knowledge look-ups stop (in flight, waiting for their turn,
  // between attempts) and count as failed.
  std::function<bool()> cancelled;
};

using Skill = std::function<Json(const Json& arguments, Ctx& ctx)>;

// The five tool definitions, in the order they are offered.
const Json& tool_schemas();
// Tool name to skill.
const std::map<std::string, Skill>& skill_table();

Json get_user_variants(const Json& arguments, Ctx& ctx);
Json lookup_snpedia(const Json& arguments, Ctx& ctx);
Json pubmed_skill(const Json& arguments, Ctx& ctx);
Json clinvar_skill(const Json& arguments, Ctx& ctx);
Json render_visualization(const Json& arguments, Ctx& ctx);

// Argument coercion. Text: absent, null and objects count as absent, an empty text too; numbers
// and other values become their text. Integer: integers as they are, numbers cut toward zero,
// integer text (blanks allowed) parsed; anything else gives `fallback`. Never overflows.
std::optional<std::string> text_argument(const Json& arguments, const char* name);
std::int64_t integer_argument(const Json& arguments, const char* name, std::int64_t fallback);

// Bounds the model cannot widen: a tool call reads at most this many of the user's variants and
// asks PubMed for at most this many articles.
inline constexpr std::int64_t MAX_VARIANTS_PER_CALL = 100;
inline constexpr std::int64_t MAX_PUBMED_RESULTS = 10;

}  // namespace kesto::agents
