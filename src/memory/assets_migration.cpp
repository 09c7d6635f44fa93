// Moving attachments of the older layout (`memory/knowledge/.assets`) into
// the managed folder and rewriting the note links that point at them.
#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>

#include "base/fs_util.hpp"
#include "base/json_input.hpp"
#include "base/random_id.hpp"
#include "base/unicode_text.hpp"
#include "config/text.hpp"
#include "memory/assets.hpp"
#include "memory/assets_detail.hpp"

namespace memory::assets {

namespace {

using detail::EntryType;

struct Edit {
  std::size_t begin;
  std::size_t end;
  std::string replacement;
};

// Finds the inline link destinations that name a moved file, as written in
// the note's own text. Reference definitions, HTML and plain text never
// match, because the destination must follow "](" or "](<" directly.
class LinkRewrite : public detail::MarkdownVisitor {
 public:
  LinkRewrite(std::string_view text, const std::map<std::string, std::string>& moves) : text_(text), moves_(moves) {}

  void enter_span(MD_SPANTYPE type, void* detail) override {
    const MD_ATTRIBUTE* dest = type == MD_SPAN_A     ? &static_cast<MD_SPAN_A_DETAIL*>(detail)->href
                               : type == MD_SPAN_IMG ? &static_cast<MD_SPAN_IMG_DETAIL*>(detail)->src
                                                     : nullptr;
    if (dest == nullptr || dest->text == nullptr) return;
    auto move = moves_.find(detail::attribute_text(*dest));
    if (move == moves_.end()) return;
    // Only a destination read straight from the note's text can be edited in place.
    auto at = reinterpret_cast<std::uintptr_t>(dest->text);
    auto start = reinterpret_cast<std::uintptr_t>(text_.data());
    if (at < start || at + dest->size > start + text_.size()) return;
    std::size_t begin = at - start;
    if (std::string_view(dest->text, dest->size) != move->first) return;
    std::size_t end = begin + dest->size;
    if (qualifies(begin, end, "](", false) || qualifies(begin, end, "](<", true)) {
      edits_.push_back({begin, end, move->second});
    }
  }

  std::vector<Edit>& edits() { return edits_; }

 private:
  bool qualifies(std::size_t begin, std::size_t end, std::string_view opener, bool angle) const {
    if (begin < opener.size() || text_.substr(begin - opener.size(), opener.size()) != opener) return false;
    std::size_t bracket = begin - opener.size();
    std::size_t backslashes = 0;
    while (backslashes < bracket && text_[bracket - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 != 0 || end >= text_.size()) return false;
    if (angle) return text_[end] == '>';
    if (text_[end] == ')') return true;
    std::size_t i = end;
    return config::text::is_space(config::text::next_code_point(text_, i));
  }

  std::string_view text_;
  const std::map<std::string, std::string>& moves_;
  std::vector<Edit> edits_;
};

std::string rewrite_links(const std::string& text, const std::map<std::string, std::string>& moves) {
  LinkRewrite rewrite(text, moves);
  detail::walk_markdown(text, rewrite);
  auto& edits = rewrite.edits();
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
  std::string out = text;
  for (auto it = edits.rbegin(); it != edits.rend(); ++it) out.replace(it->begin, it->end - it->begin, it->replacement);
  return out;
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

Result<std::vector<std::filesystem::directory_entry>> list(const std::filesystem::path& dir, std::string_view message) {
  std::vector<std::filesystem::directory_entry> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) out.push_back(*it);
  if (ec) return fail(fmt::format(fmt::runtime(message), error_text(ec)));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
  return out;
}

Result<std::uint64_t> rewrite_notes(const std::filesystem::path& root, const std::map<std::string, std::string>& moves) {
  auto entries = list(root / "memory" / "knowledge", "Failed to scan knowledge notes during migration: {}");
  if (!entries) return fail(entries.error());
  std::uint64_t updated = 0;
  for (const auto& entry : *entries) {
    std::error_code ec;
    auto status = entry.symlink_status(ec);
    if (ec) return fail(fmt::format("Failed to inspect a knowledge-note type: {}", error_text(ec)));
    if (!std::filesystem::is_regular_file(status) || entry.path().extension() != ".md") continue;
    auto text = fs_util::read_file(entry.path(), json_input::kMemoryFile.max_bytes);
    if (!text || !unicode_text::is_valid_utf8(*text)) {
      return fail(fmt::format("Failed to read a knowledge note during migration: {}",
                              text ? std::string("stream did not contain valid UTF-8") : text.error()));
    }
    std::string rewritten = rewrite_links(*text, moves);
    if (rewritten == *text) continue;
    if (auto written = storage::write_text_atomically(root, entry.path(), rewritten); !written) return fail(written.error());
    ++updated;
  }
  return updated;
}

bool is_movable_name(const std::string& name) {
  return !name.empty() && unicode_text::is_valid_utf8(name) && name.find_first_of("/\\") == std::string::npos &&
         !detail::has_control(name);
}

}  // namespace

Status publish_migrated_knowledge_attachment(const std::filesystem::path& legacy, const std::filesystem::path& target) {
  int in = ::open(legacy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return fail(fmt::format("Failed to open a legacy knowledge attachment: {}", detail::errno_text(errno)));
  // The copy is finished in a private temporary file and only then given its
  // name, so a crash never leaves half a file under the attachment's name.
  std::filesystem::path temp = target.parent_path() / fmt::format(".{}.tmp", random_id::uuid_v4());
  int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, fs_util::kPrivateFileMode);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return fail(fmt::format("Failed to publish a migrated knowledge attachment: {}", detail::errno_text(err)));
  }
  auto abandon = [&](std::string_view message, const std::string& cause) {
    ::close(in);
    ::close(out);
    ::unlink(temp.c_str());
    return fail(fmt::format(fmt::runtime(message), cause));
  };
  std::string buffer(1 << 16, '\0');
  for (;;) {
    ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return abandon("Failed to copy a migrated knowledge attachment: {}", detail::errno_text(errno));
    }
    if (got == 0) break;
    if (auto written = fs_util::write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(got))); !written) {
      return abandon("Failed to copy a migrated knowledge attachment: {}", written.error());
    }
  }
  if (::fsync(out) != 0) return abandon("Failed to flush a migrated knowledge attachment: {}", detail::errno_text(errno));
  if (::link(temp.c_str(), target.c_str()) != 0) {
    return abandon("Failed to publish a migrated knowledge attachment: {}", detail::errno_text(errno));
  }
  ::close(out);
  ::close(in);
  ::unlink(temp.c_str());
  (void)fs_util::sync_dir(target.parent_path());
  if (::unlink(legacy.c_str()) != 0) {
    return fail(fmt::format("Failed to retire a legacy knowledge attachment: {}", detail::errno_text(errno)));
  }
  return {};
}

Result<LegacyAttachmentMigrationReport> migrate_legacy_knowledge_attachments(const std::filesystem::path& root) {
  LegacyAttachmentMigrationReport report;
  std::filesystem::path legacy_dir = legacy_knowledge_assets_dir(root);
  for (const auto& dir : {root / "memory", root / "memory" / "knowledge", legacy_dir}) {
    auto entry = detail::inspect_no_follow(dir);
    if (!entry) {
      return fail(fmt::format("Failed to inspect the legacy knowledge attachment directory: {}",
                              detail::errno_text(entry.error())));
    }
    if (entry->type == EntryType::Missing) return report;
    if (entry->type != EntryType::Directory) return fail("Legacy knowledge attachment path is not a real directory");
  }
  std::filesystem::path managed_dir = knowledge_assets_dir(root);
  if (auto ready = ensure_managed_directory(managed_dir); !ready) return fail(ready.error());

  auto entries = list(legacy_dir, "Failed to scan legacy knowledge attachments: {}");
  if (!entries) return fail(entries.error());
  std::map<std::string, std::string> moves;  // legacy reference -> managed reference
  for (const auto& entry : *entries) {
    std::string name = entry.path().filename().string();
    std::error_code ec;
    auto status = entry.symlink_status(ec);
    if (ec) return fail(fmt::format("Failed to inspect a legacy attachment type: {}", error_text(ec)));
    if (!std::filesystem::is_regular_file(status) || !is_movable_name(name)) {
      ++report.remaining_entries;
      continue;
    }
    std::filesystem::path target = managed_dir / name;
    auto existing = detail::inspect_no_follow(target);
    if (!existing) {
      return fail(fmt::format("Failed to inspect a migrated knowledge attachment target: {}",
                              detail::errno_text(existing.error())));
    }
    if (existing->type != EntryType::Missing) {
      ++report.remaining_entries;
      continue;
    }
    if (auto published = publish_migrated_knowledge_attachment(entry.path(), target); !published) {
      return fail(published.error());
    }
    std::string encoded = percent_encode_asset_name(name);
    moves.emplace("./.assets/" + encoded, "./assets/" + encoded);
    ++report.moved_files;
  }
  if (!moves.empty()) {
    auto updated = rewrite_notes(root, moves);
    if (!updated) return fail(updated.error());
    report.updated_notes = *updated;
  }
  if (report.remaining_entries == 0 && ::rmdir(legacy_dir.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY &&
      errno != EEXIST) {
    return fail(fmt::format("Failed to remove the retired knowledge attachment directory: {}", detail::errno_text(errno)));
  }
  return report;
}

}  // namespace memory::assets
