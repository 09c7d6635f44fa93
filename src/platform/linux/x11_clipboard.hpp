#pragma once
// The CLIPBOARD selection on X11.
//
// X11 keeps no clipboard: its owner serves every paste. Writing makes this
// process the owner, and a thread of its own answers other clients'
// requests (TARGETS, TIMESTAMP, and every target of the types it holds,
// large data in INCR steps). Reading asks the current owner, with a time
// limit, taking large data in INCR steps. X11 has one item; its types are
// the system's names, mapped onto MIME targets ("public.utf8-plain-text" is
// UTF8_STRING, text/plain and STRING; a name without a row is its own
// target). When the program ends while it owns the clipboard, a clipboard
// manager, where one runs, is asked to keep the contents. The primary
// selection is taken only on request, with the clipboard's plain text, and
// given back as the user had it once the paste is done.
#include <chrono>
#include <cstddef>
#include <memory>

#include "base/result.hpp"
#include "platform/clipboard.hpp"

namespace platform::x11 {

// The X target names a system type is offered under, best first.
std::vector<std::string> targets_of_type(std::string_view system_type);
// The system type of an X target; none for targets that describe the
// selection rather than hold data (TARGETS, TIMESTAMP, MULTIPLE, ...).
std::optional<std::string> type_of_target(std::string_view target);

struct ClipboardOptions {
  // For one answer of the owner, and for each step of a large transfer.
  std::chrono::milliseconds time_limit{2000};
  // Reading stops past this size (the snapshot keeps nothing larger).
  std::size_t max_read_bytes = 52'428'800 + 1;
  // Data above this size is served in INCR steps of this size.
  std::size_t incr_chunk = 256 * 1024;
};

// Thread-safe.
class X11Clipboard final : public Clipboard {
 public:
  static Result<std::shared_ptr<X11Clipboard>> create(ClipboardOptions options = {});
  ~X11Clipboard() override;

  std::vector<std::vector<std::string>> item_types() override;
  std::optional<std::size_t> item_data_size(std::size_t item, const std::string& type) override;
  std::optional<std::string> item_data(std::size_t item, const std::string& type) override;
  std::optional<std::string> read_text() override;
  void clear() override;
  bool write_text(std::string_view text) override;
  bool declare_types(const std::vector<std::string>& types) override;
  bool set_data(const std::string& type, std::string_view bytes) override;
  // Asks the selection's owner (a terminal serves what is selected in it).
  std::optional<std::string> read_primary_text() override;
  // A write returns once the server has confirmed the ownership; this only
  // tells whether we still hold it.
  bool wait_served(rt::Duration bound, rt::Clock& clock) override;
  // Which taking of the clipboard by this process it still holds, asked of
  // the server.
  std::optional<std::uint64_t> own_write() override;
  // Offers the plain text this process holds on the clipboard as the primary
  // selection too (what xterm and its kind paste); false when it holds none
  // or the selection could not be taken. What the user had selected is read
  // first, for give_back_other_selections.
  bool mirror_to_primary();
  void give_back_other_selections(std::string_view text) override;

  struct Impl;

 private:
  explicit X11Clipboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::x11
