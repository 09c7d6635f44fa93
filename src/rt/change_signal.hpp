#pragma once
// A signal that something others read has changed, for a reader that would
// otherwise look again and again: the owner of the state calls notify()
// after each change, every listener is called on the owner's thread.
//
// Listeners run under the signal's lock, so that a dropped subscription is
// never called afterwards: they must be quick, never block and take no lock
// a notifier may hold (a wake of another thread is the usual listener), and
// never listen to or drop a subscription of the signal that calls them.
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace rt {

// Ends what it was made for when dropped (or reset); move-only.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> end) : end_(std::move(end)) {}
  // One subscription that ends all of `parts`.
  static Subscription all(std::vector<Subscription> parts);
  ~Subscription() { reset(); }
  Subscription(Subscription&& other) noexcept : end_(std::exchange(other.end_, nullptr)) {}
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  void reset();

 private:
  std::function<void()> end_;
};

// Thread-safe. A subscription may outlive the signal.
class ChangeSignal {
 public:
  ChangeSignal();
  ChangeSignal(const ChangeSignal&) = delete;
  ChangeSignal& operator=(const ChangeSignal&) = delete;

  [[nodiscard]] Subscription listen(std::function<void()> listener) const;
  void notify() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// What a subscription to a change looks like where it is passed on: calls
// the listener whenever the state it watches may have changed, until the
// returned subscription is dropped.
using Watch = std::function<Subscription(std::function<void()> listener)>;

}  // namespace rt
