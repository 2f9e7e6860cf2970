// The autostart entry: the XDG autostart file
// $XDG_CONFIG_HOME/autostart/korvanti-nalvo.desktop (~/.config/autostart when
// XDG_CONFIG_HOME is unset or not absolute), which makes the desktop start the
// program at login with --background. A regular file of that name counts as
// enabled whatever program it names; anything else of that name (a folder, a
// socket) counts as not enabled and is never replaced or removed. Nothing is
// cached: every answer comes fresh from the disk, and no failure reaches the
// caller (the tray's check mark reads the state back after each change).
// All functions may be called from any thread; they touch only the file system.
#pragma once

#include <optional>
#include <string>

namespace nalvo {

inline constexpr const char* kAutostartFileName = "korvanti-nalvo.desktop";

// Whether the autostart file of this user is there.
bool autostart_enabled();

// enable: writes the file for the running executable (/proc/self/exe),
// creating the folder when missing and replacing any earlier file atomically;
// nothing is written when the executable's path cannot be had. !enable:
// deletes the file. Failures are dropped.
void set_autostart(bool enable);

// The autostart folder of this user, read from the environment on every call;
// nothing when neither XDG_CONFIG_HOME nor a home folder can be had.
std::optional<std::string> autostart_folder();

// The same two operations on the file kAutostartFileName inside folder, with
// the executable's path given (for tests). exe_path must be absolute; an empty
// or relative one writes nothing.
bool autostart_enabled_in(const std::string& folder);
void set_autostart_in(const std::string& folder, bool enable, const std::string& exe_path);

// The text of the autostart file for exe_path, with the Exec value below.
std::string autostart_entry_text(const std::string& exe_path);

// The Exec value that starts exe_path with --background: exe_path as one
// quoted argument by the quoting rules of desktop entry files (so no blank,
// quote, dollar sign, backslash or percent sign in the path can split it or
// add arguments), then " --background". A path holding '%', a quote, a
// backslash, '$', '`' or a control character is started through env
// ("env <path> --background"), since GLib and the systemd autostart
// generator take the program's own name literally ("%%" stays two
// characters there) and the generator refuses quotes, backslashes and control
// characters in it; a path holding '=' never is, since env would read it as a
// variable. (The generator still cannot carry '$', '`' or a backslash in
// any argument: it writes them into the unit in a form that systemd reads
// back with a backslash too many or too few.)
std::string autostart_exec(const std::string& exe_path);

// exe_path as one argument of an Exec value, escaped for a desktop file:
// double quotes around it, the quoting rule's backslash before '"', '`', '$'
// and '\', then the string escape (backslash doubled, newline, tab and
// carriage return as \n \t \r), and '%' doubled so it is no field code.
std::string quote_exec_argument(const std::string& arg);

}  // namespace nalvo
