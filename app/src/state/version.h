// The program's version, set when it is built (the NALVO_VERSION build
// setting, "1.1.0" for this release): the configuration's version, the tray
// menu's version line and the version that update checks compare with.
#pragma once

namespace nalvo {

const char* app_version();

}  // namespace nalvo
