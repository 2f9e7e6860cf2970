/*
 * Returns the version text that the build supplies as a macro.
 */
#include "state/version.h"

#ifndef NALVO_VERSION
#error "NALVO_VERSION must be defined by the build"
#endif

namespace nalvo {

const char* app_version() { return NALVO_VERSION; }

}  // namespace nalvo
