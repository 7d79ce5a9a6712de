// The specialists' system prompts: one common part (identity, hard rules on grounding, citing and
// safety, the chart guide, formatting) followed by an empty line and the specialist's "Domain:"
// paragraph. The orchestrator appends the genome summary, and in a forced final turn the closing
// instruction.
#pragma once

#include <map>
#include <string>

namespace kesto::agents {

// Keyed by every specialist key that route() can return.
const std::map<std::string, std::string>& prompts();

// The prompt of a specialist key; the generalist's for an unknown key.
const std::string& prompt_for(const std::string& specialist);

}  // namespace kesto::agents
