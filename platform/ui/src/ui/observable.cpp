/*
 * Connects property reads to callbacks. access() passes the model's watcher table to the innermost
 * Tracking scope, subscribe() turns the collected reads into entries in those tables, and
 * changed() runs the callbacks whose entry names the property.
 */
#include "ui/observable.h"

namespace ui {

namespace detail {

struct Watchers {
  struct Watcher {
    std::set<std::string, std::less<>> properties;
    std::function<void()> on_change;
  };
  // Ids only grow and the map is ordered, so callbacks run in the order of subscription.
  std::map<std::uint64_t, Watcher> by_id;
  std::uint64_t next_id = 1;
};

}  // namespace detail

namespace {
// Innermost open scope of this thread; each scope keeps the one before it in outer_ and puts it
// back in end().
thread_local Tracking* current_scope = nullptr;
}

Observable::Observable() : watchers_(std::make_shared<detail::Watchers>()) {}
Observable::~Observable() = default;

void Observable::access(std::string_view property) const {
  if (current_scope != nullptr) current_scope->record(watchers_, property);
}

void Observable::changed(std::string_view property) {
  // Copy the callbacks first: one may subscribe, unsubscribe or destroy us.
  std::vector<std::function<void()>> due;
  for (const auto& [id, watcher] : watchers_->by_id) {
    if (watcher.properties.contains(property)) due.push_back(watcher.on_change);
  }
  for (const auto& run : due) run();
}

Subscription::~Subscription() { release(); }

Subscription::Subscription(Subscription&& other) noexcept : entries_(std::move(other.entries_)) {
  other.entries_.clear();
}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    release();
    entries_ = std::move(other.entries_);
    other.entries_.clear();
  }
  return *this;
}

void Subscription::release() {
  for (auto& [weak, id] : entries_) {
    // The lock fails once the model and its table are gone, so a subscription may outlive what it
    // watches.
    if (auto watchers = weak.lock()) watchers->by_id.erase(id);
  }
  entries_.clear();
}

Tracking::Tracking() : outer_(current_scope) { current_scope = this; }

Tracking::~Tracking() { end(); }

void Tracking::end() {
  // subscribe() ends the scope before the destructor does; the second call must not touch
  // current_scope again.
  if (!active_) return;
  active_ = false;
  // Scopes end in reverse order of creation on one thread.
  current_scope = outer_;
}

void Tracking::record(const std::shared_ptr<detail::Watchers>& watchers, std::string_view property) {
  auto& set = reads_[watchers];
  if (set.find(property) == set.end()) set.emplace(property);
}

Subscription Tracking::subscribe(std::function<void()> on_change) && {
  end();
  Subscription s;
  // One entry per model read, each with its own copy of on_change.
  for (auto& [watchers, properties] : reads_) {
    std::uint64_t id = watchers->next_id++;
    watchers->by_id.emplace(id, detail::Watchers::Watcher{properties, on_change});
    s.entries_.emplace_back(watchers, id);
  }
  return s;
}

std::set<std::string> Tracking::properties() const {
  std::set<std::string> all;
  for (const auto& [watchers, properties] : reads_) all.insert(properties.begin(), properties.end());
  return all;
}

}  // namespace ui
