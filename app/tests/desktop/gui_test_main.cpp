// The desktop tests run inside scripts/with-desktop.sh: an X server, a window
// manager and a private session bus of their own. GTK is set up once here.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "base/main_thread.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    g_set_prgname("nalvo-gui-tests");
    g_setenv("NO_AT_BRIDGE", "1", TRUE);  // no accessibility bus in the private session
    if (!gtk_init_check(&argc, &argv)) {
        fprintf(stderr, "gui_tests: no display; run them through scripts/with-desktop.sh\n");
        return 1;
    }
    // The tests make and drive the tray icon and the hot-key service on this
    // thread, as the program does on its main thread.
    nalvo::mark_main_thread();
    return RUN_ALL_TESTS();
}
