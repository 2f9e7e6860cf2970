// The user's folders as this desktop reports them: the XDG user folders
// (Desktop, Documents, Downloads) from user-dirs.dirs, the per-user data
// folder, the temporary folder and the home folder. Each is read anew from the
// environment and the files on every call; a folder that is not configured
// cannot be had (nothing).
#pragma once

#include <optional>
#include <string>

namespace nalvo::platform {

enum class KnownFolder { Desktop, Documents, Downloads, LocalAppData, Profile };

// The folder's path, without a trailing separator; nothing when it cannot be had.
//  - Desktop, Documents, Downloads: the XDG_DESKTOP_DIR, XDG_DOCUMENTS_DIR and
//    XDG_DOWNLOAD_DIR lines of $XDG_CONFIG_HOME/user-dirs.dirs (else
//    ~/.config/user-dirs.dirs), read as GLib reads them: a value in double
//    quotes that starts with "$HOME" (relative to the home folder) or "/";
//    the last line for a folder wins. A folder that is the home folder itself
//    (xdg-user-dirs' way of disabling it, as in XDG_DESKTOP_DIR="$HOME/") is
//    not configured.
//  - LocalAppData: $XDG_DATA_HOME when it is an absolute path, else
//    ~/.local/share.
//  - Profile: $HOME when set and not empty, else the password database's home.
std::optional<std::string> known_folder(KnownFolder which);

// $TMPDIR when set and not empty, else "/tmp".
std::string temp_dir();

// Parses the text of a user-dirs.dirs file for one key (for example
// "XDG_DESKTOP_DIR") with home as the value of $HOME.
std::optional<std::string> parse_user_dirs(const std::string& text, const std::string& key,
                                           const std::string& home);

}  // namespace nalvo::platform
