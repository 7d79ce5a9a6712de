/*
 * Matches the command name exactly and turns the shell's state into JSON text.
 */
#include "commands.h"

namespace kesto::desktop {

CommandReply dispatch_command(std::string_view command, const BackendState& state) {
  if (command == "get_backend_port") {
    // Read once, so the check and the dereference see the same value.
    const auto port = state.port();
    return {true, port ? std::to_string(*port) : "null"};
  }
  return {false, "unknown command: " + std::string(command)};
}

}  // namespace kesto::desktop
