/*
 * Drives dispatch_command against a plain BackendState, with no window or backend process: the
 * port reply follows each set_port, and rejected names leave the port alone.
 */
#include "commands.h"

#include <gtest/gtest.h>

namespace kesto::desktop {
namespace {

TEST(Commands, BackendPortIsNullUntilAnnouncedThenTheNumber) {
  BackendState state;
  CommandReply before = dispatch_command("get_backend_port", state);
  EXPECT_TRUE(before.ok);
  EXPECT_EQ(before.value, "null");

  state.set_port(41234);
  EXPECT_EQ(dispatch_command("get_backend_port", state).value, "41234");
  state.set_port(0);  // a later announcement replaces the earlier one, whatever its value
  EXPECT_EQ(dispatch_command("get_backend_port", state).value, "0");
}

TEST(Commands, UnknownNamesAreRejectedAndChangeNothing) {
  BackendState state;
  state.set_port(8000);
  // A trailing space or different case must fail, since names match exactly. The empty name is
  // what the bridge passes when a message carries no string command.
  for (const char* name :
       {"", "get_backend_port ", "GET_BACKEND_PORT", "stop_sidecar", "plugin:x"}) {
    CommandReply reply = dispatch_command(name, state);
    EXPECT_FALSE(reply.ok) << name;
    EXPECT_NE(reply.value.find("unknown command"), std::string::npos) << name;
  }
  EXPECT_EQ(state.port(), 8000);
}

}  // namespace
}  // namespace kesto::desktop
