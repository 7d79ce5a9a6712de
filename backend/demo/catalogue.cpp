/*
 * Holds the demo's fixed personas and questions, finds them by id and names the cache file for a
 * pair of them.
 */
#include "demo/catalogue.h"

namespace kesto::demo {

// The list is built on first use and never changes, so pointers from find_persona stay valid while
// the program runs.
const std::vector<Persona>& personas() {
  static const std::vector<Persona> list = {
      {"ref_female", "Sample · female reference", "female"},
      {"ref_male", "Sample · male reference", "male"},
  };
  return list;
}

const std::vector<Question>& questions() {
  static const std::vector<Question> list = {
      {"caffeine", "Am I a fast caffeine metabolizer?", {"rs762551"}, "low"},
      {"muscle", "Sprinter or endurance athlete?", {"rs1815739"}, "low"},
      {"comt", "Warrior or worrier under pressure?", {"rs4680"}, "low"},
      {"longevity", "What longevity variants do I have?", {"rs2802292", "rs1800795"}, "high"},
      {"apoe", "What's my APOE type?", {"rs429358", "rs7412"}, "high"},
  };
  return list;
}

// Returns null for an unknown id, so callers must check.
const Persona* find_persona(std::string_view id) {
  for (const auto& p : personas())
    if (p.id == id) return &p;
  return nullptr;
}

const Question* find_question(std::string_view id) {
  for (const auto& q : questions())
    if (q.id == id) return &q;
  return nullptr;
}

// For example, ref_male and apoe give "ref_male__apoe.json"; changing an id changes the file name.
std::string cache_file_name(const Persona& persona, const Question& question) {
  return persona.id + "__" + question.id + ".json";
}

}  // namespace kesto::demo
