// The command bridge between a page and the program: the bridge script
// (bridge.js) is added to every top frame of a window's view; the page's
// invoke reaches the owner's command handler on the main thread, and its
// answer goes back to the page once, from whichever thread answers (an invoke
// that nobody answers is rejected when its last responder goes). Invokes of
// a page that is not the shell's own are refused. The page's reports (script
// errors, console.error) are written on standard error. Events go the other
// way as a script that the views evaluate.
//
// Main thread only, but for the responders, which any thread may call.
#pragma once

#include <string>
#include <string_view>

namespace nalvo::shell {

struct Window;

// Adds the bridge script and the page's message handlers to w's content
// manager (invoke, log and the drag region's "nalvoDrag"), before its view is made.
void install_bridge(Window* w);

// Connects the invoke and log handlers of w's page to w's owner.
void connect_bridge(Window* w);

// The script that hands event with its payload (JSON; empty for null) to
// every listen of a page.
std::string event_script(std::string_view event, std::string_view payload_json);

}  // namespace nalvo::shell
