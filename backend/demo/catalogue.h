// The fixed catalogue of the web demo: the sample personas (the built-in reference genome of
// either sex) and the question chips, and where the replay cache keeps the pre-computed answer of
// each pair. Read-only data; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kesto::demo {

struct Persona {
  std::string id;
  std::string label;
  std::string sex;  // "female" or "male": the reference genome the answers were made on
};

struct Question {
  std::string id;
  std::string chip;  // the text shown on the chip, asked as it stands
  std::vector<std::string> rsids;
  std::string intent;  // "low" or "high"
};

const std::vector<Persona>& personas();
const std::vector<Question>& questions();

const Persona* find_persona(std::string_view id);
const Question* find_question(std::string_view id);

// "{persona}__{question_id}.json". Only for ids of the catalogue, so nothing a client sends ever
// reaches a path.
std::string cache_file_name(const Persona& persona, const Question& question);

// What the 404 of a missing cache file says; names the build step that makes the cache.
inline constexpr const char* CACHE_BUILD_STEP = "make demo-cache";

}  // namespace kesto::demo
