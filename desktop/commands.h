// The shell's commands as the page invokes them through the bridge. Kept apart from WebKit so the
// dispatch can be tested on its own.
#pragma once

#include <string>
#include <string_view>

#include "backend_state.h"

namespace kesto::desktop {

struct CommandReply {
  bool ok = false;
  std::string value;  // ok: the result as JSON text; otherwise the rejection's message
};

// Runs one command; answers at once from the shell's state and never waits for the backend.
//   get_backend_port  -> the announced port as a JSON number, or null before the announcement
// Any other name is rejected, and the state is untouched. Any thread.
CommandReply dispatch_command(std::string_view command, const BackendState& state);

}  // namespace kesto::desktop
