#pragma once
// Helpers shared by the sources of memory::assets; not for other modules.
#include <md4c.h>
#include <sys/stat.h>

#include <expected>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace memory::assets::detail {

std::string errno_text(int err);

enum class EntryType { Missing, Directory, Regular, Other };

struct Entry {
  EntryType type = EntryType::Missing;
  struct stat st {};
};

// lstat: a symbolic link is Other; "not found" (also through a missing
// folder) is Missing; any other failure is the errno value.
std::expected<Entry, int> inspect_no_follow(const std::filesystem::path& path);

// A control character (U+0000-U+001F, U+007F-U+009F) in UTF-8 text.
bool has_control(std::string_view text);

// The first bytes of a file opened without following a link.
Result<std::string> read_head(const std::filesystem::path& path, std::size_t max);

// Receives the events of the Markdown parser; each method may be left as is.
class MarkdownVisitor {
 public:
  virtual ~MarkdownVisitor() = default;
  virtual void enter_block(MD_BLOCKTYPE, void*) {}
  virtual void leave_block(MD_BLOCKTYPE, void*) {}
  virtual void enter_span(MD_SPANTYPE, void*) {}
  virtual void leave_span(MD_SPANTYPE, void*) {}
  // `text` points into the parsed text except for entities and NUL characters.
  virtual void text(MD_TEXTTYPE, std::string_view) {}
};

// Parses CommonMark with every extension off.
void walk_markdown(std::string_view markdown, MarkdownVisitor& visitor);
// An attribute (a link destination) with its entities decoded.
std::string attribute_text(const MD_ATTRIBUTE& attribute);
// "&amp;", "&#65;", "&#x41;" and the common names decoded; others unchanged.
std::string decode_entity(std::string_view entity);

}  // namespace memory::assets::detail
