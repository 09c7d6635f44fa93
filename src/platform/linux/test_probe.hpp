#pragma once
// Test-only hooks of the desktop executable, built only into the test build's
// program and off unless the environment variable PLINVA_TEST_PROBE names a
// file. Then:
//  - facts are appended to that file, one per line: "loaded <label> <url>",
//    "shown <label>", "invoke <label> ok <json>", "invoke <label> error <text>",
//    "event <label> <name> <json>", "acl <label> <command> <error>",
//    "answered <label> <command> ok|error" (as any call of a page is answered),
//    "snapshot <label> <width>x<height> colours=<n>", "tray <id> <tooltip> items=<ids>",
//    "action <name> done";
//    a snapshot's image is kept beside the file as <file>.<label>.png;
//  - every page gets a script that calls "get_edition_info", tries a window
//    command and reports the events "backend-ready", "deep-link://new-url"
//    and those of a recording (status, mode, active function, history);
//  - a later launch with the argument "--plinva-test=<action>" runs the action
//    in the running process instead of being forwarded: "show-overlay" (placed
//    and shown as a recording would), "pass-through=on|off" (the overlay lets
//    clicks through or takes them), "notify=<type>[:<text>]" (a notification
//    card as the core shows it), "tray=<item id>" (a click on a tray menu
//    item), "agent-log" (shown as an agent run shows it), "emit=<event>:<json>",
//    "invoke=<label>:<command>:<json args>" (reported as "invoke <label>
//    <command> ok|error ..."), "script=<label>:<JavaScript expression>" (run in
//    the page, a promise awaited; reported as "script <label> ok|error ..."),
//    "snapshot=<label>", "show=<label>" (the window shown as the core shows it).
// Independently of the probe file, PLINVA_TEST_SHELL_LIMIT_SECONDS sets the
// assistant's shell limit, so that a desktop test of a command past the limit
// ends in seconds instead of a minute; PLINVA_TEST_OPENER_WAIT_SECONDS sets how
// long the opener waits for xdg-open's verdict, so that on a starved machine a
// slow "nothing opens it" is not taken for an opening program still running;
// PLINVA_TEST_READ_WAIT_SECONDS sets how long typing waits on a window's
// reading, and watches the map for one that cannot show it, so that a row
// holding a window mid-read does not race the wait's end on a starved machine.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/shell_probe.hpp"

namespace platform::gtk::test_probe {

inline constexpr std::string_view kEnvVar = "PLINVA_TEST_PROBE";
inline constexpr std::string_view kActionPrefix = "--plinva-test=";

inline constexpr std::string_view kShellLimitEnvVar = "PLINVA_TEST_SHELL_LIMIT_SECONDS";
inline constexpr std::string_view kOpenerWaitEnvVar = "PLINVA_TEST_OPENER_WAIT_SECONDS";
inline constexpr std::string_view kReadWaitEnvVar = "PLINVA_TEST_READ_WAIT_SECONDS";

// The probe the environment asks for, or none.
std::unique_ptr<ShellProbe> from_environment();
// The assistant's shell limit the environment asks for: a whole number of
// seconds from 1 to 60; anything else is none.
std::optional<std::chrono::seconds> shell_limit_from_environment();
// The opener's wait for xdg-open's verdict the environment asks for: a whole
// number of seconds from 1 to 600; anything else is none.
std::optional<std::chrono::seconds> opener_wait_from_environment();
// Typing's wait on a window's reading the environment asks for: a whole
// number of seconds from 1 to 600; anything else is none.
std::optional<std::chrono::seconds> read_wait_from_environment();

}  // namespace platform::gtk::test_probe
