// The program's own texts that more than one place shows, each written once.
#pragma once

namespace nalvo {

// The product's name: the window's and the tray icon's title, the menu's
// version and quit items, the start of the program's messages.
inline constexpr const char* kProductName = "Korvanti Nalvo";

// The tray menu's status line before the first status arrives.
inline constexpr const char* kStartingText = "Starting\u2026";

}  // namespace nalvo
