#include "platform/linux/x11_keymap.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>

#include "platform/key_tap.hpp"

namespace platform::x11 {

namespace {

struct KeyRow {
  KeySym sym;
  std::uint16_t code;
};

// Every key of the hotkey table that a PC keyboard has. The first row of a
// code is the keysym typed for it.
constexpr KeyRow kKeys[] = {
    {XK_Shift_L, 56},      {XK_Shift_R, 60},      {XK_Super_L, 55},     {XK_Super_R, 54},
    {XK_Alt_L, 58},        {XK_Alt_R, 61},        {XK_ISO_Level3_Shift, 61}, {XK_Meta_L, 58},
    {XK_Control_L, 59},    {XK_Control_R, 62},    {XK_Caps_Lock, 57},
    {XK_a, 0},  {XK_b, 11}, {XK_c, 8},  {XK_d, 2},  {XK_e, 14}, {XK_f, 3},  {XK_g, 5},  {XK_h, 4},
    {XK_i, 34}, {XK_j, 38}, {XK_k, 40}, {XK_l, 37}, {XK_m, 46}, {XK_n, 45}, {XK_o, 31}, {XK_p, 35},
    {XK_q, 12}, {XK_r, 15}, {XK_s, 1},  {XK_t, 17}, {XK_u, 32}, {XK_v, 9},  {XK_w, 13}, {XK_x, 7},
    {XK_y, 16}, {XK_z, 6},
    {XK_0, 29}, {XK_1, 18}, {XK_2, 19}, {XK_3, 20}, {XK_4, 21}, {XK_5, 23}, {XK_6, 22}, {XK_7, 26},
    {XK_8, 28}, {XK_9, 25},
    {XK_F1, 122}, {XK_F2, 120}, {XK_F3, 99},  {XK_F4, 118}, {XK_F5, 96},  {XK_F6, 97},  {XK_F7, 98},
    {XK_F8, 100}, {XK_F9, 101}, {XK_F10, 109}, {XK_F11, 103}, {XK_F12, 111}, {XK_F13, 105}, {XK_F14, 107},
    {XK_F15, 113}, {XK_F16, 106}, {XK_F17, 64}, {XK_F18, 79}, {XK_F19, 80}, {XK_F20, 90},
    {XK_space, 49}, {XK_Return, 36}, {XK_KP_Enter, 36}, {XK_Tab, 48}, {XK_ISO_Left_Tab, 48},
    {XK_BackSpace, 51}, {XK_Escape, 53}, {XK_Delete, 117},
    {XK_Up, 126}, {XK_Down, 125}, {XK_Left, 123}, {XK_Right, 124},
    {XK_Home, 115}, {XK_End, 119}, {XK_Prior, 116}, {XK_Next, 121},
    {XK_minus, 27}, {XK_equal, 24}, {XK_bracketleft, 33}, {XK_bracketright, 30}, {XK_semicolon, 41},
    {XK_apostrophe, 39}, {XK_comma, 43}, {XK_period, 47}, {XK_slash, 44}, {XK_backslash, 42}, {XK_grave, 50},
};

}  // namespace

std::optional<std::uint16_t> system_keycode(KeySym sym) {
  for (const auto& row : kKeys) {
    if (row.sym == sym) return row.code;
  }
  return std::nullopt;
}

std::optional<KeySym> keysym_of(std::uint16_t system_keycode) {
  for (const auto& row : kKeys) {
    if (row.code == system_keycode) return row.sym;
  }
  return std::nullopt;
}

std::uint64_t modifier_flag(KeySym sym) {
  switch (sym) {
    case XK_Shift_L: case XK_Shift_R: return key_flags::kShift;
    case XK_Control_L: case XK_Control_R: return key_flags::kControl;
    case XK_Alt_L: case XK_Alt_R: case XK_Meta_L: case XK_ISO_Level3_Shift: return key_flags::kAlternate;
    case XK_Super_L: case XK_Super_R: return key_flags::kCommand;
    case XK_Caps_Lock: return key_flags::kAlphaShift;
    default: return 0;
  }
}

std::uint64_t device_flag(KeySym sym) {
  switch (sym) {
    case XK_Shift_L: return key_flags::kLeftShift;
    case XK_Shift_R: return key_flags::kRightShift;
    case XK_Control_L: return key_flags::kLeftControl;
    case XK_Control_R: return key_flags::kRightControl;
    case XK_Alt_L: case XK_Meta_L: return key_flags::kLeftAlternate;
    case XK_Alt_R: case XK_ISO_Level3_Shift: return key_flags::kRightAlternate;
    case XK_Super_L: return key_flags::kLeftCommand;
    case XK_Super_R: return key_flags::kRightCommand;
    default: return 0;
  }
}

unsigned modifier_mask(std::uint64_t flags, const ModifierMasks& masks) {
  unsigned mask = 0;
  if (flags & key_flags::kShift) mask |= masks.shift;
  if (flags & key_flags::kControl) mask |= masks.control;
  if (flags & key_flags::kAlternate) mask |= masks.alt;
  if (flags & key_flags::kCommand) mask |= masks.super;
  return mask;
}

void KeyTable::refresh(Display* display) {
  first_.fill(NoSymbol);
  shifted_.fill(NoSymbol);
  present_.fill(false);
  int min_code = 0, max_code = 0;
  XDisplayKeycodes(display, &min_code, &max_code);
  int per_code = 0;
  KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
  if (syms == nullptr) return;
  min_code_ = static_cast<unsigned>(min_code);
  max_code_ = static_cast<unsigned>(std::min(max_code, 255));
  for (int code = min_code; code <= max_code && code < 256; ++code) {
    const KeySym* row = syms + (code - min_code) * per_code;
    present_[code] = true;
    bool any = false;
    for (int i = 0; i < per_code; ++i) any = any || row[i] != NoSymbol;
    if (!any) {
      present_[code] = false;
      continue;
    }
    first_[code] = per_code > 0 ? row[0] : NoSymbol;
    // A single keysym stands for both levels: its lower and upper case.
    if (per_code > 1 && row[1] != NoSymbol) {
      shifted_[code] = row[1];
    } else {
      KeySym lower = NoSymbol, upper = NoSymbol;
      XConvertCase(first_[code], &lower, &upper);
      first_[code] = lower;
      shifted_[code] = upper;
    }
  }
  XFree(syms);
}

std::optional<KeyTable::Typing> KeyTable::typing(KeySym sym) const {
  if (sym == NoSymbol) return std::nullopt;
  for (unsigned code = 8; code < 256; ++code) {
    if (first_[code] == sym) return Typing{code, false};
  }
  for (unsigned code = 8; code < 256; ++code) {
    if (shifted_[code] == sym) return Typing{code, true};
  }
  return std::nullopt;
}

std::vector<unsigned> KeyTable::unused() const {
  std::vector<unsigned> out;
  for (unsigned code = min_code_; code <= max_code_; ++code) {
    if (!present_[code]) out.push_back(code);
  }
  return out;
}

KeySym KeyTable::keysym(unsigned x_keycode) const { return x_keycode < 256 ? first_[x_keycode] : NoSymbol; }

unsigned KeyTable::x_keycode(KeySym sym) const {
  for (unsigned code = 8; code < 256; ++code) {
    if (first_[code] == sym) return code;
  }
  return 0;
}

// ---- TypingMap ----

TypingMap::~TypingMap() {
  if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
}

bool TypingMap::refresh(Display* display) {
  XkbDescPtr fresh = XkbGetMap(display, XkbAllClientInfoMask | XkbAllServerInfoMask, XkbUseCoreKbd);
  if (fresh == nullptr) return false;
  if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
  xkb_ = fresh;
  // The third level is the virtual modifier LevelThree, bound to a real
  // modifier (Mod5 on most layouts) by the server.
  level3_ = 0;
  if (XkbGetNames(display, XkbVirtualModNamesMask, xkb_) == Success && xkb_->names && xkb_->server) {
    const Atom name = XInternAtom(display, "LevelThree", False);
    for (int i = 0; i < XkbNumVirtualMods; ++i) {
      if (xkb_->names->vmods[i] == name) level3_ = xkb_->server->vmods[i];
    }
  }
  return true;
}

unsigned TypingMap::effective_group(unsigned code, unsigned group) const {
  const unsigned groups = XkbKeyNumGroups(xkb_, code);
  if (groups == 0) return 0;
  if (group < groups) return group;
  // A key with fewer groups than the active one folds it into its own range.
  const unsigned char info = XkbKeyGroupInfo(xkb_, code);
  switch (XkbOutOfRangeGroupAction(info)) {
    case XkbClampIntoRange: return groups - 1;
    case XkbRedirectIntoRange: {
      const unsigned target = XkbOutOfRangeGroupNumber(info);
      return target < groups ? target : 0;
    }
    default: return group % groups;
  }
}

int TypingMap::level_for(unsigned code, unsigned group, unsigned modifiers) const {
  const XkbKeyTypePtr type = XkbKeyKeyType(xkb_, code, group);
  const unsigned relevant = modifiers & type->mods.mask;
  for (int i = 0; i < type->map_count; ++i) {
    const XkbKTMapEntryRec& entry = type->map[i];
    if (entry.active && entry.mods.mask == relevant) return entry.level;
  }
  return 0;
}

std::optional<TypingMap::Stroke> TypingMap::stroke(KeySym sym, unsigned group, unsigned locked) const {
  if (xkb_ == nullptr || sym == NoSymbol) return std::nullopt;
  // What typing may hold: nothing, Shift, the third level, both.
  std::vector<unsigned> choices{0, ShiftMask};
  if (level3_ != 0 && key_of(XK_ISO_Level3_Shift, group) != 0) {
    choices.push_back(level3_);
    choices.push_back(level3_ | ShiftMask);
  }
  std::optional<Stroke> best;
  for (unsigned code = xkb_->min_key_code; code <= xkb_->max_key_code; ++code) {
    const unsigned g = effective_group(code, group);
    if (XkbKeyNumGroups(xkb_, code) == 0) continue;
    const int width = XkbKeyGroupWidth(xkb_, code, g);
    for (int level = 0; level < width; ++level) {
      if (XkbKeySymEntry(xkb_, code, level, g) != sym) continue;
      for (unsigned hold : choices) {
        if (level_for(code, g, hold | locked) != level) continue;
        if (!best || __builtin_popcount(hold) < __builtin_popcount(best->modifiers)) best = Stroke{code, hold};
        break;
      }
    }
    if (best && best->modifiers == 0) break;
  }
  return best;
}

unsigned TypingMap::key_of(KeySym sym, unsigned group) const {
  if (xkb_ == nullptr) return 0;
  for (unsigned code = xkb_->min_key_code; code <= xkb_->max_key_code; ++code) {
    if (XkbKeyNumGroups(xkb_, code) == 0) continue;
    if (XkbKeySymEntry(xkb_, code, 0, effective_group(code, group)) == sym) return code;
  }
  return 0;
}

std::optional<std::vector<unsigned>> TypingMap::modifier_keys(unsigned modifiers, unsigned group) const {
  std::vector<unsigned> keys;
  if (modifiers & ShiftMask) {
    const unsigned shift = key_of(XK_Shift_L, group) ? key_of(XK_Shift_L, group) : key_of(XK_Shift_R, group);
    if (shift == 0) return std::nullopt;
    keys.push_back(shift);
  }
  if (level3_ != 0 && (modifiers & level3_) == level3_) {
    const unsigned third = key_of(XK_ISO_Level3_Shift, group);
    if (third == 0) return std::nullopt;
    keys.push_back(third);
  }
  return keys;
}

KeySym TypingMap::keysym(unsigned code, unsigned group) const {
  if (xkb_ == nullptr || code < xkb_->min_key_code || code > xkb_->max_key_code) return NoSymbol;
  if (XkbKeyNumGroups(xkb_, code) == 0) return NoSymbol;
  return XkbKeySymEntry(xkb_, code, 0, effective_group(code, group));
}

std::vector<KeySym> TypingMap::keysyms(unsigned code) const {
  std::vector<KeySym> out;
  if (xkb_ == nullptr || code < xkb_->min_key_code || code > xkb_->max_key_code) return out;
  const int count = XkbKeyNumSyms(xkb_, code);
  const KeySym* syms = XkbKeySymsPtr(xkb_, code);
  for (int i = 0; i < count; ++i) {
    if (syms[i] != NoSymbol) out.push_back(syms[i]);
  }
  return out;
}

std::vector<unsigned> TypingMap::unbound() const {
  std::vector<unsigned> out;
  if (xkb_ == nullptr) return out;
  for (unsigned code = xkb_->min_key_code; code <= xkb_->max_key_code; ++code) {
    if (keysyms(code).empty()) out.push_back(code);
  }
  return out;
}

}  // namespace platform::x11
