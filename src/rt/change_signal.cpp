#include "rt/change_signal.hpp"

#include <cstdint>
#include <map>

#include "rt/mutex.hpp"

namespace rt {

Subscription Subscription::all(std::vector<Subscription> parts) {
  auto held = std::make_shared<std::vector<Subscription>>(std::move(parts));
  return Subscription([held] { held->clear(); });
}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    end_ = std::exchange(other.end_, nullptr);
  }
  return *this;
}

void Subscription::reset() {
  if (auto end = std::exchange(end_, nullptr)) end();
}

struct ChangeSignal::State {
  rt::Mutex mutex;
  std::map<std::uint64_t, std::function<void()>> listeners GUARDED_BY(mutex);
  std::uint64_t next GUARDED_BY(mutex) = 0;
};

ChangeSignal::ChangeSignal() : state_(std::make_shared<State>()) {}

Subscription ChangeSignal::listen(std::function<void()> listener) const {
  std::uint64_t id = 0;
  {
    rt::MutexLock lock(state_->mutex);
    id = state_->next++;
    state_->listeners.emplace(id, std::move(listener));
  }
  return Subscription([weak = std::weak_ptr<State>(state_), id] {
    if (auto state = weak.lock()) {
      rt::MutexLock lock(state->mutex);
      state->listeners.erase(id);
    }
  });
}

void ChangeSignal::notify() const {
  rt::MutexLock lock(state_->mutex);
  for (auto& [id, listener] : state_->listeners) listener();
}

}  // namespace rt
