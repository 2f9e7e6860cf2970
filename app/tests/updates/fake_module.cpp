// A shared object for this machine that stands in for the program module in
// the updater's fake program folders (they are checked, never loaded).
extern "C" const char* nalvo_desktop_version() { return "0"; }
