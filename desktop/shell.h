// The desktop shell around the supervisor: the single-instance GtkApplication, the window "main",
// the kesto:// scheme that serves the embedded UI, and the page bridge.
#pragma once

namespace kesto::desktop {

// Runs the application until its final exit event; returns the process's exit status (non-zero
// when the backend could not be started). Command-line arguments are ignored, as is everything a
// second launch brings along: it only hands over to the running instance and ends.
int run_shell(int argc, char** argv);

}  // namespace kesto::desktop
