#include "platform/linux/x11_key_tap_state.hpp"

#include <algorithm>

namespace platform::x11 {

KeyCombos lock_variants(unsigned x_keycode, unsigned modifiers, const ModifierMasks& masks) {
  KeyCombos out;
  for (unsigned extra : {0u, masks.caps_lock, masks.num_lock, masks.caps_lock | masks.num_lock}) {
    out.insert({x_keycode, modifiers | extra});
  }
  return out;
}

// ---- grabs ----

void KeyGrabPlanner::sync(const std::vector<KeyChord>& wanted_list,
                          const std::function<void(const KeyChord&)>& unavailable) {
  const std::set<KeyChord> wanted(wanted_list.begin(), wanted_list.end());
  std::set<unsigned> released;
  for (auto it = grabbed_.begin(); it != grabbed_.end();) {
    if (wanted.contains(it->first)) {
      ++it;
      continue;
    }
    grabber_.regrab({}, it->second);
    for (const auto& combo : it->second) released.insert(combo.x_keycode);
    it = grabbed_.erase(it);
  }
  // Letting go of a key for any modifiers lets go of all its grabs: those of
  // the chords still wanted on the same key are taken again.
  for (const auto& [chord, combos] : grabbed_) {
    if (std::any_of(combos.begin(), combos.end(), [&](const KeyCombo& c) { return released.contains(c.x_keycode); })) {
      grabber_.regrab(combos, {});
    }
  }
  std::erase_if(refused_, [&](const KeyChord& c) { return !wanted.contains(c); });
  for (const auto& chord : wanted) {
    if (grabbed_.contains(chord) || refused_.contains(chord)) continue;
    KeyCombos combos = grabber_.combos_of(chord);
    if (!combos.empty() && (chord.ahead ? grabber_.take_ahead(combos) : grabber_.regrab(combos, {}))) {
      grabbed_.emplace(chord, std::move(combos));
    } else {
      refused_.insert(chord);
      if (unavailable) unavailable(chord);
    }
  }
}

void KeyGrabPlanner::follow_mapping() {
  for (auto it = grabbed_.begin(); it != grabbed_.end();) {
    KeyCombos now = grabber_.combos_of(it->first);
    if (now == it->second) {
      ++it;
      continue;
    }
    if (!now.empty() && grabber_.regrab(now, it->second)) {
      it->second = std::move(now);
      ++it;
    } else {
      grabber_.regrab({}, it->second);
      it = grabbed_.erase(it);
    }
  }
  refused_.clear();
}

void KeyGrabPlanner::lost(const KeyCombos& combos, const std::function<void(const KeyChord&)>& unavailable) {
  for (auto it = grabbed_.begin(); it != grabbed_.end();) {
    if (std::none_of(it->second.begin(), it->second.end(), [&](const KeyCombo& c) { return combos.contains(c); })) {
      ++it;
      continue;
    }
    refused_.insert(it->first);
    if (unavailable) unavailable(it->first);
    it = grabbed_.erase(it);
  }
}

void KeyGrabPlanner::release_all() {
  for (const auto& [chord, combos] : grabbed_) grabber_.regrab({}, combos);
  grabbed_.clear();
  refused_.clear();
}

// ---- modifiers ----

ModifierState::ModifierState(const std::vector<std::pair<unsigned, std::uint64_t>>& keys_down, bool caps_locked)
    : caps_locked_(caps_locked) {
  for (const auto& [code, flag] : keys_down) {
    if (flag == 0) keys_down_.insert(code);
    if (flag != 0 && flag != key_flags::kAlphaShift) held_[code] = flag;
  }
}

std::optional<KeyEventType> ModifierState::on_key(unsigned x_keycode, std::uint64_t modifier_flag, bool press,
                                                  bool repeat) {
  autorepeat_ = false;
  if (modifier_flag == 0) {
    if (press) {
      autorepeat_ = repeat || !keys_down_.insert(x_keycode).second;
      return KeyEventType::KeyDown;
    }
    keys_down_.erase(x_keycode);
    return KeyEventType::KeyUp;
  }
  if (repeat) return std::nullopt;
  if (modifier_flag == key_flags::kAlphaShift) {
    if (!press) return std::nullopt;
    caps_locked_ = !caps_locked_;
  } else if (press) {
    held_[x_keycode] = modifier_flag;
  } else {
    held_.erase(x_keycode);
  }
  return KeyEventType::FlagsChanged;
}

std::uint64_t ModifierState::flags() const {
  std::uint64_t flags = caps_locked_ ? key_flags::kAlphaShift : 0;
  for (const auto& [code, flag] : held_) flags |= flag;
  return flags;
}

}  // namespace platform::x11
