// Stand-in for the per-file writer while it is being written on another
// branch: the same signature, the row and the name tokens without content.
// The build uses it only while core/src/extract/index_writer.h is missing.
#pragma once

#include <string>

#include "extract/file_meta.h"
#include "extract/index_context.h"

namespace nalvo {

bool index_file(IndexContext& ctx, const std::string& path, const FileMeta& meta);

}  // namespace nalvo
