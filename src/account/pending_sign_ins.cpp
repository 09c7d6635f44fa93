#include "account/pending_sign_ins.hpp"

#include <algorithm>

namespace pending_sign_ins {

namespace {
// Enough for a user who starts a few attempts in a row; older ones drop.
constexpr std::size_t kMaxPendingSignIns = 8;
}  // namespace

void PendingSignIns::remember(std::string state, std::optional<double> expires_in_seconds) {
  auto lifetime = std::chrono::duration_cast<rt::Duration>(kPendingSignInLifetime);
  if (expires_in_seconds && *expires_in_seconds > 0 &&
      *expires_in_seconds < static_cast<double>(kPendingSignInLifetime.count())) {
    lifetime = std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(*expires_in_seconds));
  }
  rt::TimePoint now = clock_.now();
  rt::MutexLock lock(mutex_);
  std::erase_if(entries_, [&](const Entry& p) { return p.expires <= now || p.state == state; });
  entries_.push_back({std::move(state), now + lifetime});
  while (entries_.size() > kMaxPendingSignIns) entries_.pop_front();
}

bool PendingSignIns::take(std::string_view state) {
  rt::TimePoint now = clock_.now();
  rt::MutexLock lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& p) { return p.state == state; });
  if (it == entries_.end()) return false;
  bool live = it->expires > now;
  entries_.erase(it);
  return live;
}

void PendingSignIns::forget_all() {
  rt::MutexLock lock(mutex_);
  entries_.clear();
}

}  // namespace pending_sign_ins
