// The main thread: the one that runs the GLib main loop and owns the GUI
// objects. The program records it once at start; entry points that only the
// main thread may call check it.
#pragma once

namespace nalvo {

// Records the calling thread as the main thread; called once, by the
// program's start (or a test program's main).
void mark_main_thread();

// Whether the caller is the thread that mark_main_thread recorded.
bool on_main_thread();

// The check of an entry point that only the main thread may call, named by
// entry_point: off the main thread it writes that name and stops the
// program, in builds with NALVO_THREAD_CHECKS (the test command's trees); in
// others it does nothing, so that a build for users never stops on it.
void assert_main_thread(const char* entry_point);

}  // namespace nalvo
