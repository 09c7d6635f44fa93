#pragma once
// In-memory desktop for tests: a clipboard, a focused text field that reacts
// to the synthetic shortcuts a real application would (Cmd+V pastes, Cmd+C
// copies, Cmd+A selects all, typed characters insert), the frontmost
// application and the on-screen window list. Every part can be told to fail.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/desktop.hpp"
#include "platform/fake/browser_tabs.hpp"
#include "platform/fake/virtual_clock.hpp"
#include "rt/condition_wait.hpp"

namespace platform::fake {

// Thread-safe.
class FakeClipboard final : public Clipboard {
 public:
  struct Entry {
    std::string type;
    std::string data;
    // When set, the entry reports this size and its data cannot be copied (a
    // huge image without the memory it would take).
    std::optional<std::size_t> declared_size;
  };
  using Item = std::vector<Entry>;

  std::vector<std::vector<std::string>> item_types() override;
  std::optional<std::size_t> item_data_size(std::size_t item, const std::string& type) override;
  std::optional<std::string> item_data(std::size_t item, const std::string& type) override;
  std::optional<std::string> read_text() override;
  void clear() override;
  bool write_text(std::string_view text) override;
  bool declare_types(const std::vector<std::string>& types) override;
  bool set_data(const std::string& type, std::string_view bytes) override;
  bool wait_served(rt::Duration bound, rt::Clock& clock) override;
  std::optional<std::string> read_primary_text() override;
  std::optional<std::uint64_t> own_write() override;

  // Test side.
  // From now on a write is served only once report_served() says so, as an
  // X server reports the ownership; before this call the fake cannot tell
  // and a wait takes its whole bound.
  void serve_on_report();
  void report_served();
  void set_items(std::vector<Item> items);
  std::vector<Item> items() const;
  void set_text(std::string text);  // what a user's copy does
  void set_primary(std::optional<std::string> text);  // what a user's selection does
  void refuse_writes(bool refuse);   // write_text fails
  void refuse_declare(bool refuse);  // declare_types fails
  void refuse_set_data_for(std::string type);
  int clears() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Item> items_;
  std::optional<std::string> primary_;
  bool refuse_writes_ = false;
  bool refuse_declare_ = false;
  std::set<std::string> refused_types_;
  int clears_ = 0;
  // Counts every write, ours or the user's; `own_` is the count at our last
  // write, dropped by the user's.
  std::uint64_t writes_ = 0;
  std::optional<std::uint64_t> own_;
  bool told_ = false;
  bool served_ = true;
  rt::ConditionWait served_changed_;
};

// The focused text field of the frontmost application. Offsets are bytes.
// Thread-safe.
class FakeTextField final : public TextElement {
 public:
  std::optional<std::string> string_attribute(std::string_view name) override;
  std::optional<std::int64_t> selected_range_location() override;
  std::optional<bool> is_settable(std::string_view name) override;
  std::optional<std::vector<std::string>> attribute_names() override;
  int set_string_attribute(std::string_view name, std::string_view value) override;

  // Test side.
  void set_value(std::string value, std::size_t sel_start, std::size_t sel_len);
  std::string value() const;
  std::string selected_text() const;
  std::size_t selection_start() const;
  std::size_t selection_length() const;
  void set_editable(bool editable);              // AXValue settable
  void set_selected_text_attribute(bool present);  // AXSelectedText offered
  void set_role(std::optional<std::string> role);
  void set_write_error(int code);                // next writes answer this code
  // The application ignores writes through Accessibility while reporting success.
  void set_drops_writes(bool drops);
  void set_range_readable(bool readable);
  void set_ignores_select_all(bool ignores);

  // What the keystrokes do.
  void insert(std::string_view text);
  void select_all();
  void collapse_selection(bool to_end);
  std::optional<std::string> copy_selection() const;

 private:
  mutable std::mutex mutex_;
  std::string value_;
  std::size_t sel_start_ = 0;
  std::size_t sel_len_ = 0;
  bool editable_ = true;
  bool selected_text_attr_ = true;
  std::optional<std::string> role_ = std::string("AXTextField");
  int write_error_ = 0;
  bool drops_writes_ = false;
  bool range_readable_ = true;
  bool ignores_select_all_ = false;
};

// Thread-safe.
class FakeAccessibility final : public Accessibility {
 public:
  bool is_process_trusted() override;
  bool system_wide_available() override;
  std::expected<std::shared_ptr<TextElement>, int> focused_element() override;

  void set_trusted(bool trusted);
  void set_system_wide_available(bool available);
  // The focused element as Accessibility sees it; nullptr with `error` models
  // an application without Accessibility support.
  void set_focused(std::shared_ptr<FakeTextField> field, int error = 0);
  std::shared_ptr<FakeTextField> focused() const;

 private:
  mutable std::mutex mutex_;
  bool trusted_ = true;
  bool system_wide_ = true;
  std::shared_ptr<FakeTextField> field_;
  int error_ = 0;
};

// Thread-safe.
class FakeFocus final : public FocusProvider {
 public:
  Result<config::FocusInfo> frontmost_focus() override;
  std::optional<std::string> frontmost_app_name() override;
  bool frontmost_is_terminal() override;

  void set_focus(std::optional<config::FocusInfo> focus);
  void set_terminal(bool terminal);
  void set_error(std::string error);
  int queries() const;

 private:
  mutable std::mutex mutex_;
  std::optional<config::FocusInfo> focus_;
  std::optional<std::string> error_;
  bool terminal_ = false;
  int queries_ = 0;
};

// Posts land in the keyboard-focused field (not necessarily the one
// Accessibility reports): Cmd+V/C/A, typed characters and the left and right
// arrows act on it. Thread-safe.
class FakeSyntheticInput final : public SyntheticInput {
 public:
  FakeSyntheticInput(std::shared_ptr<FakeClipboard> clipboard, std::shared_ptr<rt::Clock> clock);
  bool open_source(EventSource source) override;
  bool post(const SyntheticKeyEvent& event) override;
  TypedText type(std::u32string_view text, std::stop_token stop, KeyReader only = 0) override;
  std::optional<KeyReader> application_reader() override;
  // What set_window_state() said of `reader` (shown by default).
  WindowState window_state(KeyReader reader) override;
  bool is_terminal(KeyReader reader) override;
  void set_window_state(KeyReader reader, WindowState state);
  void set_terminal(KeyReader reader, bool yes);
  // The window with the focus now.
  KeyReader reader() const;
  // Keys for a window other than the one with the focus are not posted.
  PostedFor post_for(KeyReader reader, std::span<const SyntheticKeyEvent> events) override;
  // Whether the focus is in another application's window (it is, at first).
  void set_focus_is_application(bool yes);
  // The focus moves to another application's window right after the
  // window in front was next taken (as a paste or a typed text begins).
  void move_focus_once_taken();
  // The focus moves to another application's window now.
  void move_focus();
  // How often the window in front was taken so far.
  std::size_t readers_taken() const;
  // The keyboard layout changes while each text is typed, before the window
  // read it.
  void change_layout_while_typing(bool yes);

  struct Posted {
    SyntheticKeyEvent event;
    rt::TimePoint at;
  };
  std::vector<Posted> posted() const;
  void clear_posted();
  void set_target(std::shared_ptr<FakeTextField> field);
  void fail_sources(bool fail);
  // The n-th post from now on (0 = the next) and every later one fail.
  void fail_posts_from(int n);
  // Posts of this key code fail.
  void fail_keycode(std::uint16_t keycode);
  // Typing stops after `characters` characters of a text, as a desktop does
  // that cannot type the next one safely (or, by `how`, whose window went).
  void type_only(std::optional<std::size_t> characters, TypedText::End how = TypedText::End::NeedsOtherWay);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<FakeClipboard> clipboard_;
  std::shared_ptr<rt::Clock> clock_;
  std::shared_ptr<FakeTextField> target_;
  std::vector<Posted> posted_;
  bool fail_sources_ = false;
  int fail_from_ = -1;
  std::optional<std::uint16_t> fail_keycode_;
  std::optional<std::size_t> type_only_;
  TypedText::End type_end_ = TypedText::End::NeedsOtherWay;
  bool focus_is_application_ = true;
  KeyReader reader_ = 1;
  bool move_focus_once_taken_ = false;
  bool layout_changes_ = false;
  std::size_t readers_taken_ = 0;
  std::map<KeyReader, WindowState> window_states_;
  std::set<KeyReader> terminals_;
};

// Thread-safe.
class FakeWindowList final : public WindowList {
 public:
  std::optional<std::vector<WindowInfo>> on_screen_windows() override;
  void set_windows(std::optional<std::vector<WindowInfo>> windows);

 private:
  mutable std::mutex mutex_;
  std::optional<std::vector<WindowInfo>> windows_ = std::vector<WindowInfo>{};
};

// One focused field that both Accessibility and the keyboard reach, on a
// virtual clock.
struct FakeDesktop {
  FakeDesktop();
  std::shared_ptr<VirtualClock> clock;
  std::shared_ptr<FakeClipboard> clipboard;
  std::shared_ptr<FakeTextField> field;
  std::shared_ptr<FakeAccessibility> accessibility;
  std::shared_ptr<FakeFocus> focus;
  std::shared_ptr<FakeSyntheticInput> input;
  std::shared_ptr<FakeWindowList> windows;
  std::shared_ptr<FakeBrowserTabs> browser_tabs;
  Desktop desktop() const;

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> paste_session_;
  std::shared_ptr<InsertionLine> insertions_ = std::make_shared<InsertionLine>();
};

}  // namespace platform::fake
