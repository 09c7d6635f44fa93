#include "platform/fake/fake_desktop.hpp"

#include <algorithm>

#include "base/unicode_text.hpp"
#include "platform/key_tap.hpp"

namespace platform::fake {

namespace {

// Error codes a real accessibility layer answers for refused writes.
constexpr int kAttributeUnsupported = -25205;

}  // namespace

// ---- FakeClipboard ----

std::vector<std::vector<std::string>> FakeClipboard::item_types() {
  std::lock_guard lock(mutex_);
  std::vector<std::vector<std::string>> out;
  for (const auto& item : items_) {
    std::vector<std::string> types;
    for (const auto& e : item) types.push_back(e.type);
    out.push_back(std::move(types));
  }
  return out;
}

std::optional<std::size_t> FakeClipboard::item_data_size(std::size_t item, const std::string& type) {
  std::lock_guard lock(mutex_);
  if (item >= items_.size()) return std::nullopt;
  for (const auto& e : items_[item]) {
    if (e.type == type) return e.declared_size ? *e.declared_size : e.data.size();
  }
  return std::nullopt;
}

std::optional<std::string> FakeClipboard::item_data(std::size_t item, const std::string& type) {
  std::lock_guard lock(mutex_);
  if (item >= items_.size()) return std::nullopt;
  for (const auto& e : items_[item]) {
    if (e.type == type) {
      if (e.declared_size) return std::nullopt;
      return e.data;
    }
  }
  return std::nullopt;
}

std::optional<std::string> FakeClipboard::read_text() {
  std::lock_guard lock(mutex_);
  for (const auto& item : items_) {
    for (const auto& e : item) {
      if (e.type == kPlainTextType && !e.declared_size) return e.data;
    }
  }
  return std::nullopt;
}

void FakeClipboard::clear() {
  std::lock_guard lock(mutex_);
  items_.clear();
  ++clears_;
  own_ = ++writes_;
}

bool FakeClipboard::write_text(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (refuse_writes_) return false;
  items_ = {Item{Entry{std::string(kPlainTextType), std::string(text), std::nullopt}}};
  served_ = !told_;
  own_ = ++writes_;
  return true;
}

std::optional<std::uint64_t> FakeClipboard::own_write() {
  std::lock_guard lock(mutex_);
  return own_;
}

bool FakeClipboard::wait_served(rt::Duration bound, rt::Clock& clock) {
  bool told = false;
  {
    std::lock_guard lock(mutex_);
    told = told_;
  }
  // Not under the lock: what is scheduled on the way may copy something.
  if (!told) return Clipboard::wait_served(bound, clock);
  return served_changed_.wait(bound, std::stop_token{}, clock, [this] {
    std::lock_guard lock(mutex_);
    return served_;
  });
}

void FakeClipboard::serve_on_report() {
  std::lock_guard lock(mutex_);
  told_ = true;
}

void FakeClipboard::report_served() {
  {
    std::lock_guard lock(mutex_);
    served_ = true;
  }
  served_changed_.wake_all();
}

bool FakeClipboard::declare_types(const std::vector<std::string>& types) {
  std::lock_guard lock(mutex_);
  if (refuse_declare_) return false;
  ++clears_;
  Item item;
  for (const auto& t : types) {
    if (std::none_of(item.begin(), item.end(), [&](const Entry& e) { return e.type == t; })) {
      item.push_back(Entry{t, {}, std::nullopt});
    }
  }
  items_ = {std::move(item)};
  served_ = !told_;
  own_ = ++writes_;
  return true;
}

bool FakeClipboard::set_data(const std::string& type, std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (refused_types_.contains(type) || items_.empty()) return false;
  for (auto& e : items_.front()) {
    if (e.type == type) {
      e.data = std::string(bytes);
      return true;
    }
  }
  return false;
}

void FakeClipboard::set_items(std::vector<Item> items) {
  std::lock_guard lock(mutex_);
  items_ = std::move(items);
  ++writes_;
  own_.reset();
}

std::vector<FakeClipboard::Item> FakeClipboard::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

void FakeClipboard::set_text(std::string text) {
  std::lock_guard lock(mutex_);
  items_ = {Item{Entry{std::string(kPlainTextType), std::move(text), std::nullopt}}};
  ++writes_;
  own_.reset();
}

std::optional<std::string> FakeClipboard::read_primary_text() {
  std::lock_guard lock(mutex_);
  return primary_;
}

void FakeClipboard::set_primary(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  primary_ = std::move(text);
}

void FakeClipboard::refuse_writes(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_writes_ = refuse;
}

void FakeClipboard::refuse_declare(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_declare_ = refuse;
}

void FakeClipboard::refuse_set_data_for(std::string type) {
  std::lock_guard lock(mutex_);
  refused_types_.insert(std::move(type));
}

int FakeClipboard::clears() const {
  std::lock_guard lock(mutex_);
  return clears_;
}

// ---- FakeTextField ----

std::optional<std::string> FakeTextField::string_attribute(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (name == kAttrValue) return value_;
  if (name == kAttrSelectedText) {
    if (!selected_text_attr_) return std::nullopt;
    return value_.substr(sel_start_, sel_len_);
  }
  if (name == kAttrRole) return role_;
  return std::nullopt;
}

std::optional<std::int64_t> FakeTextField::selected_range_location() {
  std::lock_guard lock(mutex_);
  if (!range_readable_) return std::nullopt;
  return static_cast<std::int64_t>(sel_start_);
}

std::optional<bool> FakeTextField::is_settable(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (name == kAttrValue || name == kAttrSelectedText) return editable_;
  return false;
}

std::optional<std::vector<std::string>> FakeTextField::attribute_names() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names{std::string(kAttrRole), std::string(kAttrValue)};
  if (selected_text_attr_) names.emplace_back(kAttrSelectedText);
  return names;
}

int FakeTextField::set_string_attribute(std::string_view name, std::string_view value) {
  std::lock_guard lock(mutex_);
  if (write_error_ != 0) return write_error_;
  if (name != kAttrValue && name != kAttrSelectedText) return kAttributeUnsupported;
  if (!editable_) return kAttributeUnsupported;
  if (drops_writes_) return 0;
  if (name == kAttrValue) {
    value_ = std::string(value);
    sel_start_ = value_.size();
    sel_len_ = 0;
  } else {
    value_.replace(sel_start_, sel_len_, value);
    sel_start_ += value.size();
    sel_len_ = 0;
  }
  return 0;
}

void FakeTextField::set_value(std::string value, std::size_t sel_start, std::size_t sel_len) {
  std::lock_guard lock(mutex_);
  value_ = std::move(value);
  sel_start_ = std::min(sel_start, value_.size());
  sel_len_ = std::min(sel_len, value_.size() - sel_start_);
}

std::string FakeTextField::value() const {
  std::lock_guard lock(mutex_);
  return value_;
}

std::string FakeTextField::selected_text() const {
  std::lock_guard lock(mutex_);
  return value_.substr(sel_start_, sel_len_);
}

std::size_t FakeTextField::selection_start() const {
  std::lock_guard lock(mutex_);
  return sel_start_;
}

std::size_t FakeTextField::selection_length() const {
  std::lock_guard lock(mutex_);
  return sel_len_;
}

void FakeTextField::set_editable(bool editable) {
  std::lock_guard lock(mutex_);
  editable_ = editable;
}

void FakeTextField::set_selected_text_attribute(bool present) {
  std::lock_guard lock(mutex_);
  selected_text_attr_ = present;
}

void FakeTextField::set_role(std::optional<std::string> role) {
  std::lock_guard lock(mutex_);
  role_ = std::move(role);
}

void FakeTextField::set_write_error(int code) {
  std::lock_guard lock(mutex_);
  write_error_ = code;
}

void FakeTextField::set_drops_writes(bool drops) {
  std::lock_guard lock(mutex_);
  drops_writes_ = drops;
}

void FakeTextField::set_range_readable(bool readable) {
  std::lock_guard lock(mutex_);
  range_readable_ = readable;
}

void FakeTextField::set_ignores_select_all(bool ignores) {
  std::lock_guard lock(mutex_);
  ignores_select_all_ = ignores;
}

void FakeTextField::insert(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (!editable_) return;
  value_.replace(sel_start_, sel_len_, text);
  sel_start_ += text.size();
  sel_len_ = 0;
}

void FakeTextField::select_all() {
  std::lock_guard lock(mutex_);
  if (ignores_select_all_) return;
  sel_start_ = 0;
  sel_len_ = value_.size();
}

void FakeTextField::collapse_selection(bool to_end) {
  std::lock_guard lock(mutex_);
  if (to_end) sel_start_ += sel_len_;
  sel_len_ = 0;
}

std::optional<std::string> FakeTextField::copy_selection() const {
  std::lock_guard lock(mutex_);
  if (sel_len_ == 0) return std::nullopt;
  return value_.substr(sel_start_, sel_len_);
}

// ---- FakeAccessibility ----

bool FakeAccessibility::is_process_trusted() {
  std::lock_guard lock(mutex_);
  return trusted_;
}

bool FakeAccessibility::system_wide_available() {
  std::lock_guard lock(mutex_);
  return system_wide_;
}

std::expected<std::shared_ptr<TextElement>, int> FakeAccessibility::focused_element() {
  std::lock_guard lock(mutex_);
  if (!field_) return std::unexpected(error_);
  return std::shared_ptr<TextElement>(field_);
}

void FakeAccessibility::set_trusted(bool trusted) {
  std::lock_guard lock(mutex_);
  trusted_ = trusted;
}

void FakeAccessibility::set_system_wide_available(bool available) {
  std::lock_guard lock(mutex_);
  system_wide_ = available;
}

void FakeAccessibility::set_focused(std::shared_ptr<FakeTextField> field, int error) {
  std::lock_guard lock(mutex_);
  field_ = std::move(field);
  error_ = error;
}

std::shared_ptr<FakeTextField> FakeAccessibility::focused() const {
  std::lock_guard lock(mutex_);
  return field_;
}

// ---- FakeFocus ----

Result<config::FocusInfo> FakeFocus::frontmost_focus() {
  std::lock_guard lock(mutex_);
  ++queries_;
  if (error_) return fail(*error_);
  if (!focus_) return fail("no frontmost application");
  return *focus_;
}

std::optional<std::string> FakeFocus::frontmost_app_name() {
  std::lock_guard lock(mutex_);
  if (!focus_ || focus_->app_name.empty()) return std::nullopt;
  return focus_->app_name;
}

bool FakeFocus::frontmost_is_terminal() {
  std::lock_guard lock(mutex_);
  return terminal_;
}

void FakeFocus::set_terminal(bool terminal) {
  std::lock_guard lock(mutex_);
  terminal_ = terminal;
}

void FakeFocus::set_focus(std::optional<config::FocusInfo> focus) {
  std::lock_guard lock(mutex_);
  focus_ = std::move(focus);
  error_.reset();
}

void FakeFocus::set_error(std::string error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

int FakeFocus::queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}

// ---- FakeSyntheticInput ----

FakeSyntheticInput::FakeSyntheticInput(std::shared_ptr<FakeClipboard> clipboard,
                                       std::shared_ptr<rt::Clock> clock)
    : clipboard_(std::move(clipboard)), clock_(std::move(clock)) {}

bool FakeSyntheticInput::open_source(EventSource) {
  std::lock_guard lock(mutex_);
  return !fail_sources_;
}

bool FakeSyntheticInput::post(const SyntheticKeyEvent& event) {
  std::shared_ptr<FakeTextField> target;
  {
    std::lock_guard lock(mutex_);
    if (fail_from_ == 0) return false;
    if (fail_from_ > 0) --fail_from_;
    if (fail_keycode_ && *fail_keycode_ == event.keycode) return false;
    posted_.push_back(Posted{event, clock_->now()});
    target = target_;
  }
  if (!event.key_down || !target) return true;
  if (event.unicode && event.source == EventSource::HidSystem) {
    target->insert(unicode_text::utf16_to_utf8(*event.unicode));
  } else if (event.flags & key_flags::kCommand) {
    switch (event.keycode) {
      case 9:
        if (auto text = clipboard_->read_text()) target->insert(*text);
        break;
      case 8:
        if (auto sel = target->copy_selection()) clipboard_->set_text(*sel);
        break;
      case 0:
        target->select_all();
        break;
      default:
        break;
    }
  } else if (event.keycode == 123 || event.keycode == 124) {
    target->collapse_selection(event.keycode == 124);
  }
  return true;
}

TypedText FakeSyntheticInput::type(std::u32string_view text, std::stop_token stop, KeyReader for_reader) {
  std::optional<std::size_t> only;
  TypedText::End how = TypedText::End::NeedsOtherWay;
  KeyReader reader = 0;
  bool layout_changes = false;
  {
    std::lock_guard lock(mutex_);
    if (for_reader != 0 && for_reader != reader_) return {0, TypedText::End::ReaderLost, for_reader};
    only = type_only_;
    how = type_end_;
    reader = reader_;
    layout_changes = layout_changes_;
    if (move_focus_once_taken_) {
      move_focus_once_taken_ = false;
      ++reader_;
    }
  }
  TypedText typed;
  if (!only || text.size() <= *only) {
    typed = SyntheticInput::type(text, stop);
  } else {
    typed = SyntheticInput::type(text.substr(0, *only), stop);
    if (typed.end == TypedText::End::Whole) typed.end = how;
  }
  typed.reader = reader;
  typed.layout_changed = layout_changes;
  return typed;
}

WindowState FakeSyntheticInput::window_state(KeyReader reader) {
  std::lock_guard lock(mutex_);
  auto it = window_states_.find(reader);
  return it == window_states_.end() ? WindowState::Shown : it->second;
}

bool FakeSyntheticInput::is_terminal(KeyReader reader) {
  std::lock_guard lock(mutex_);
  return terminals_.contains(reader);
}

void FakeSyntheticInput::set_window_state(KeyReader reader, WindowState state) {
  std::lock_guard lock(mutex_);
  window_states_[reader] = state;
}

void FakeSyntheticInput::set_terminal(KeyReader reader, bool yes) {
  std::lock_guard lock(mutex_);
  if (yes) {
    terminals_.insert(reader);
  } else {
    terminals_.erase(reader);
  }
}

KeyReader FakeSyntheticInput::reader() const {
  std::lock_guard lock(mutex_);
  return reader_;
}

std::optional<KeyReader> FakeSyntheticInput::application_reader() {
  std::lock_guard lock(mutex_);
  ++readers_taken_;
  if (!focus_is_application_) return std::nullopt;
  const KeyReader now = reader_;
  if (move_focus_once_taken_) {
    move_focus_once_taken_ = false;
    ++reader_;
  }
  return now;
}

PostedFor FakeSyntheticInput::post_for(KeyReader reader, std::span<const SyntheticKeyEvent> events) {
  {
    std::lock_guard lock(mutex_);
    if (reader != 0 && reader != reader_) return PostedFor::ReaderLost;
  }
  return SyntheticInput::post_for(reader, events);
}

std::size_t FakeSyntheticInput::readers_taken() const {
  std::lock_guard lock(mutex_);
  return readers_taken_;
}

void FakeSyntheticInput::move_focus_once_taken() {
  std::lock_guard lock(mutex_);
  move_focus_once_taken_ = true;
}

void FakeSyntheticInput::move_focus() {
  std::lock_guard lock(mutex_);
  ++reader_;
}

void FakeSyntheticInput::change_layout_while_typing(bool yes) {
  std::lock_guard lock(mutex_);
  layout_changes_ = yes;
}

void FakeSyntheticInput::set_focus_is_application(bool yes) {
  std::lock_guard lock(mutex_);
  focus_is_application_ = yes;
}

void FakeSyntheticInput::type_only(std::optional<std::size_t> characters, TypedText::End how) {
  std::lock_guard lock(mutex_);
  type_only_ = characters;
  type_end_ = how;
}

std::vector<FakeSyntheticInput::Posted> FakeSyntheticInput::posted() const {
  std::lock_guard lock(mutex_);
  return posted_;
}

void FakeSyntheticInput::clear_posted() {
  std::lock_guard lock(mutex_);
  posted_.clear();
}

void FakeSyntheticInput::set_target(std::shared_ptr<FakeTextField> field) {
  std::lock_guard lock(mutex_);
  target_ = std::move(field);
}

void FakeSyntheticInput::fail_sources(bool fail) {
  std::lock_guard lock(mutex_);
  fail_sources_ = fail;
}

void FakeSyntheticInput::fail_posts_from(int n) {
  std::lock_guard lock(mutex_);
  fail_from_ = n;
}

void FakeSyntheticInput::fail_keycode(std::uint16_t keycode) {
  std::lock_guard lock(mutex_);
  fail_keycode_ = keycode;
}

// ---- FakeWindowList ----

std::optional<std::vector<WindowInfo>> FakeWindowList::on_screen_windows() {
  std::lock_guard lock(mutex_);
  return windows_;
}

void FakeWindowList::set_windows(std::optional<std::vector<WindowInfo>> windows) {
  std::lock_guard lock(mutex_);
  windows_ = std::move(windows);
}

// ---- FakeDesktop ----

FakeDesktop::FakeDesktop()
    : clock(std::make_shared<VirtualClock>()),
      clipboard(std::make_shared<FakeClipboard>()),
      field(std::make_shared<FakeTextField>()),
      accessibility(std::make_shared<FakeAccessibility>()),
      focus(std::make_shared<FakeFocus>()),
      input(std::make_shared<FakeSyntheticInput>(clipboard, clock)),
      windows(std::make_shared<FakeWindowList>()),
      browser_tabs(std::make_shared<FakeBrowserTabs>()),
      paste_session_(std::make_shared<std::atomic<std::uint64_t>>(0)) {
  accessibility->set_focused(field);
  input->set_target(field);
  config::FocusInfo front;
  front.app_name = "TextEdit";
  front.app_bundle_id = "com.apple.TextEdit";
  front.app_pid = 4242;
  front.window_id = 17;
  front.window_title = "Untitled";
  focus->set_focus(front);
}

Desktop FakeDesktop::desktop() const {
  Desktop d;
  d.clipboard = clipboard;
  d.input = input;
  d.focus = focus;
  d.accessibility = accessibility;
  d.windows = windows;
  d.browser_tabs = browser_tabs;
  d.clock = clock;
  d.paste_session = paste_session_;
  d.insertions = insertions_;
  return d;
}

}  // namespace platform::fake
