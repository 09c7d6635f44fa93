#pragma once
// The state every command and task shares: the configuration in force, the
// member session's token, the user's dictionary and skills, the locks of the
// core memory files the dictionary is kept in, and the flags of the input
// monitors and of text insertion. Each field is its own shared cell
// (a value behind its own lock, or an atomic flag), so a task can keep a field
// without the record and two fields are never updated under one lock. The
// recording's own state has its owner in the recording flow
// (`recording::Session`); the running subsystems' handles (the audio thread,
// the keyboard monitor, the local recogniser) are kept where the program is
// put together and handed to those that use them.
// Thread-safe: take one field's lock at a time, never across a wait.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "config/app_config.hpp"
#include "config/companion_records.hpp"
#include "config/skills/skills.hpp"
#include "config/store/read_state.hpp"
#include "rt/change_signal.hpp"
#include "rt/mutex.hpp"

namespace memory::storage {
class CoreDocumentLocks;
}

namespace config {

// A value behind its own lock. Thread-safe. changes() is told after every
// set, take and with (which may change the value), outside the lock, so a
// reader that would otherwise look again and again can sleep instead.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  T get() const {
    rt::MutexLock lock(mutex_);
    return value_;
  }
  void set(T value) {
    {
      rt::MutexLock lock(mutex_);
      value_ = std::move(value);
    }
    changes_.notify();
  }
  // Takes the value out, leaving a value-initialised one.
  T take() {
    T out;
    {
      rt::MutexLock lock(mutex_);
      out = std::exchange(value_, T{});
    }
    changes_.notify();
    return out;
  }
  // Runs `fn` on the value under the lock; `fn` must not wait.
  template <class F>
  auto with(F&& fn) {
    struct Told {
      const rt::ChangeSignal& signal;
      ~Told() { signal.notify(); }
    } told{changes_};
    rt::MutexLock lock(mutex_);
    return fn(value_);
  }
  const rt::ChangeSignal& changes() const { return changes_; }

 private:
  mutable rt::Mutex mutex_;
  T value_ GUARDED_BY(mutex_){};
  rt::ChangeSignal changes_;
};

template <class T>
using Cell = std::shared_ptr<Guarded<T>>;
using Flag = std::shared_ptr<std::atomic<bool>>;

template <class T>
Cell<T> make_cell(T value = T{}) {
  return std::make_shared<Guarded<T>>(std::move(value));
}
inline Flag make_flag() { return std::make_shared<std::atomic<bool>>(false); }

using Instant = std::chrono::steady_clock::time_point;

struct AppState {
  Cell<AppConfig> config;
  Cell<std::optional<std::string>> session_token;
  Cell<std::vector<DictionaryEntry>> dictionary;
  Cell<std::vector<skills::SkillEntry>> skills;
  // Held by whoever reads, changes and writes a core memory file (the
  // dictionary's and the style's among them).
  std::shared_ptr<memory::storage::CoreDocumentLocks> core_documents;
  Flag mouse_monitor_running;
  // Set while the sign-in of a previous run waits for the desktop's secret
  // store, which start-up does not wait for: the Account page says so.
  Flag sign_in_waiting;
  // Set while the program itself pastes text into another application;
  // told after each change.
  Flag is_injecting;
  std::shared_ptr<rt::ChangeSignal> injecting_changed = std::make_shared<rt::ChangeSignal>();
  Cell<std::set<std::string>> learning_segments;
  // config.json: what its last read found and the lock of its writes.
  std::shared_ptr<ConfigFile> file = std::make_shared<ConfigFile>();

  // The state a process starts with: the default configuration, the
  // entries of the dictionary document (empty, with a warning, when
  // unreadable), the given skills, new core document locks, every flag
  // false. Never fails.
  static AppState create(std::vector<skills::SkillEntry> loaded_skills = {});

  // A copy of the configuration in force, taken under its lock.
  AppConfig config_snapshot() const { return config->get(); }
};

// The entries of the dictionary document, memory/dictionary.md (the start-up
// migration has brought an older dictionary.json into it): a missing or blank
// file is an empty dictionary.
Result<std::vector<DictionaryEntry>> load_dictionary_from_disk();

}  // namespace config
