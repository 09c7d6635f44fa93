#pragma once
// What write_file, edit_file and delete_file share: their blocking jobs, the
// host paths no tool may change, the host-file gate, the quiet events, the
// skill state they keep, and the small text measures of their messages.
#include <cstddef>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

#include "agent/types.hpp"
#include "base/result.hpp"
#include "rt/blocking_pool.hpp"

namespace agent::tools::file_tool {

inline constexpr std::string_view kMemoryReadOnly = "Memory is read-only in this profile.";
inline constexpr std::string_view kMemoryChanged = "memory-changed";
inline constexpr std::string_view kSkillsChanged = "skills-changed";

// Runs `fn` on the blocking pool and waits for it; a job that ends by an
// exception is the join failure "Internal error (join): {}".
template <class F>
auto run_blocking(F&& fn) -> Result<std::invoke_result_t<F>> {
  auto future = rt::spawn_blocking(std::forward<F>(fn));
  try {
    return future.get();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Internal error (join): ") + e.what());
  }
}

// A result whose output and preview are both `message`.
types::ToolResult message_result(std::string title, std::string message);

// The string member `key` of an argument object, or nothing.
const std::string* string_argument(const nlohmann::json& arguments, std::string_view key);

// Host places a tool never writes, edits or deletes, gate open or not: the
// hidden files and folders directly in the home folder, everything under
// ~/.ssh, the autostart and desktop-entry folders, and the program's own data
// directory (its memory and skills are reached as their own targets, with
// their own checks). Both the path as named and the path its links lead to
// are tested. The refusal tells the model not to work around it.
// The read policy's protected places (key folders, secret stores, /proc)
// are refused with its text.
Status check_protected_host_path(const std::filesystem::path& path, const std::filesystem::path& data_dir);
// The same check as the safe write and deletion make it on the folder they
// opened, where the change takes effect: a folder swapped for a link after
// the first check cannot carry the change into a protected place.
fs_safe::PlaceCheck protected_place_check(std::filesystem::path data_dir);

// The host file a call of a file tool would change (`verb`: "write", "edit",
// "delete"), for the user to allow first: the path argument resolved for
// writing to a host file that passes the host-file gate (`locked_text` its
// refusal) and the protected places; none otherwise.
std::optional<types::OutsideAction> host_file_change(const nlohmann::json& arguments,
                                                     const types::ToolContext& context, std::string_view verb,
                                                     std::string_view locked_text);

// With the gate set, a host file needs a command that names a file, folder or
// path; `locked_text` is the tool's refusal.
Status check_host_gate(const types::ToolContext& context, std::string_view locked_text);

// Emits an event with the payload {} to every window; a missing shell or a
// failed emit is dropped (the change is saved either way).
void emit_quietly(const types::ToolContext& context, std::string_view event);

// The last component as UTF-8 text; empty when there is none.
std::string last_component(const std::filesystem::path& path);

// Unicode scalar values of UTF-8 text.
std::size_t char_count(std::string_view text);
// The first `count` characters.
std::string first_chars(std::string_view text, std::size_t count);

// The text whole up to 800 bytes, else its first 800 bytes cut back to a
// character boundary and "\n... (truncated)".
std::string file_excerpt(std::string_view text);

// Non-overlapping occurrences, left to right; an empty needle matches at
// every character boundary.
std::size_t count_occurrences(std::string_view text, std::string_view needle);
// `text` with its one occurrence of `needle` replaced.
std::string replace_first(std::string_view text, std::string_view needle, std::string_view replacement);

// What a model changes in the memory tree (the style and dictionary slots,
// the notes, any other file there) waits for the user: it is held
// (memory::held_changes) until the user accepts it on the Memory page, as a
// changed skill stays off until it is turned on again. `memory_path` is the
// file below `memory/`; `what` names it in the answer, which tells the model
// so. Tells the pages of the change.
Result<types::ToolResult> hold_memory_change(const types::ToolContext& context, std::string title,
                                             std::string memory_path, bool deletes, std::string text, bool creates,
                                             std::string_view what);

// The file below `memory/` a memory path of the tools names; none outside.
std::optional<std::string> memory_relative(const std::filesystem::path& path, const types::ToolContext& context);

// The stored enabled flag of a voice-assistant skill; false without an entry.
Result<bool> voice_assistant_skill_enabled(std::string_view name);

// Saves a voice-assistant user skill. A skill that was enabled and whose
// description or instructions change is saved disabled: a tool must not
// change what an enabled skill makes the assistant do without the user
// looking at it again. Yields the flag it was saved with.
struct SkillSave {
  bool enabled = false;
  bool turned_off = false;  // it was enabled and the content changed
};
Result<SkillSave> save_voice_assistant_skill(const std::filesystem::path& skill_file, std::string_view name,
                                             std::string_view description, std::string_view body, bool exists);

}  // namespace agent::tools::file_tool
