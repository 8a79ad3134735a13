// brackmoor_live_native: the desktop program, and the engine's helper.
#include <malloc.h>

#include "shell/entry/shell_main.h"

namespace {

// The C library maps blocks past a threshold of their own and unmaps them
// when freed, and gives a heap's free top back to the system soon: every
// large line of the engine link (a saved image is more than a megabyte of
// Base64) then faulted in fresh pages for its text, its parsed tree and the
// bytes the web view gets, and each fault is costly on virtual machines.
// Blocks up to the largest the heaps can hold stay in them, where freed
// ones are reused, and a heap keeps up to 64 MiB of free top.
void keep_large_blocks() {
  (void)mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  (void)mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
}

}  // namespace

int main(int argc, char** argv) {
  keep_large_blocks();
  return brackmoor::shell::shell_main(argc, argv);
}
