#pragma once
// The general clipboard: a list of items, each offering data under several
// types. Type names are the system's own ("public.utf8-plain-text"); a platform
// implementation maps them to its native formats.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/clock.hpp"

namespace platform {

inline constexpr std::string_view kPlainTextType = "public.utf8-plain-text";

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The types each item offers, item by item, in the item's own order.
  virtual std::vector<std::vector<std::string>> item_types() = 0;
  // The size of one item's data for a type, without copying it; nullopt when it
  // cannot be read.
  virtual std::optional<std::size_t> item_data_size(std::size_t item, const std::string& type) = 0;
  virtual std::optional<std::string> item_data(std::size_t item, const std::string& type) = 0;
  // The plain text of the clipboard, if any.
  virtual std::optional<std::string> read_text() = 0;
  virtual void clear() = 0;
  // Replaces the contents with one plain-text item; false when refused.
  virtual bool write_text(std::string_view text) = 0;
  // Clears the clipboard and announces one item with these types; false when refused.
  virtual bool declare_types(const std::vector<std::string>& types) = 0;
  // Sets the data of a declared type; false when refused.
  virtual bool set_data(const std::string& type, std::string_view bytes) = 0;
  // Which of this process's writes the clipboard holds now: the same token
  // after each call while nobody else wrote since, another one after the
  // next write here, none once another application or the user took the
  // clipboard. Lets a restore tell our text from the same text copied by the
  // user. The default cannot tell and answers none.
  virtual std::optional<std::uint64_t> own_write() { return std::nullopt; }
  // Gives back what the texts written here replaced on the other selections
  // they were also offered on (X11's primary selection, which some terminals
  // paste from), where those still hold `text`: the user's selection as it
  // was, or none when there was none. The default offers no other selection.
  virtual void give_back_other_selections(std::string_view text) { (void)text; }
  // The text of the primary selection (what is selected on screen, where
  // the desktop keeps such a selection); nothing where there is none or it
  // holds no text.
  virtual std::optional<std::string> read_primary_text() { return std::nullopt; }
  // Waits, at most `bound` on `clock`, until other applications are served
  // what was written last (on X11: the server reports this process as the
  // owner); false when that was not reported within the bound. The default
  // cannot tell and waits the whole bound.
  virtual bool wait_served(rt::Duration bound, rt::Clock& clock) {
    rt::sleep_for(bound, std::stop_token{}, clock);
    return true;
  }
};

}  // namespace platform
