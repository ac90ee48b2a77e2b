// Serve mode, the self-tests and errors on the command line write to the
// terminal that started the program. On Windows the program is a GUI
// program without a console of its own: its output goes to the standard
// handles its parent gave it (a pipe, a file), else to the parent's console
// when it has one. Elsewhere standard output is already the terminal's.
#pragma once

namespace corvanel {

// Call once, first thing, before anything is written.
void attach_parent_console();

}  // namespace corvanel
