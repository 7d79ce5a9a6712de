// kestodesk: the desktop program the user starts.
#include "shell.h"

int main(int argc, char** argv) {
  return kesto::desktop::run_shell(argc, argv);
}
