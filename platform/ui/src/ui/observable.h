// Per-property observation of model objects. A model derives from Observable
// and reports each property read (access) and each change (changed); a view
// drawn inside a Tracking scope records what it read, and a Subscription made
// from those reads is told when one of them changes. Main thread only.
//
//   struct Model : ui::Observable {
//     ui::Property<int> count{*this, "count"};
//   };
//   ui::Tracking reads;
//   ui::Element tree = view(model);            // reads model.count.get()
//   ui::Subscription s = std::move(reads).subscribe([&] { redraw(); });
//   model.count.set(2);                        // redraw() runs
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ui {

namespace detail {
struct Watchers;
}

class Observable {
 public:
  Observable();
  virtual ~Observable();
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;

  // Records that the current Tracking scope (if any) read the property.
  void access(std::string_view property) const;
  // Tells every subscription that read the property.
  void changed(std::string_view property);

 private:
  friend class Tracking;
  std::shared_ptr<detail::Watchers> watchers_;
};

class Subscription {
 public:
  Subscription() = default;
  ~Subscription();
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

 private:
  friend class Tracking;
  void release();
  std::vector<std::pair<std::weak_ptr<detail::Watchers>, std::uint64_t>> entries_;
};

// Collects the reads made on this thread while it is alive; scopes nest, an
// inner scope's reads are not seen by the outer one.
class Tracking {
 public:
  Tracking();
  ~Tracking();
  Tracking(const Tracking&) = delete;
  Tracking& operator=(const Tracking&) = delete;

  // Ends the scope; on_change runs (once per change) when a property read in
  // it changes, until the subscription is dropped.
  Subscription subscribe(std::function<void()> on_change) &&;

  // "property" names read so far, for tests and diagnostics.
  std::set<std::string> properties() const;

 private:
  friend class Observable;
  void record(const std::shared_ptr<detail::Watchers>& watchers, std::string_view property);
  void end();

  Tracking* outer_ = nullptr;
  bool active_ = true;
  std::map<std::shared_ptr<detail::Watchers>, std::set<std::string, std::less<>>> reads_;
};

// One observed property of a model. Assigning a value equal to the current
// one stores it without telling anyone; a change made in place always tells.
template <class T>
class Property {
 public:
  Property(Observable& owner, std::string name, T initial = T{})
      : owner_(owner), name_(std::move(name)), value_(std::move(initial)) {}

  const T& get() const {
    owner_.access(name_);
    return value_;
  }

  void set(T value) {
    bool same = false;
    if constexpr (std::equality_comparable<T>) same = value == value_;
    value_ = std::move(value);
    if (!same) owner_.changed(name_);
  }

  template <class F>
  void modify(F&& change) {
    std::forward<F>(change)(value_);
    owner_.changed(name_);
  }

  // The value without recording a read.
  const T& peek() const { return value_; }
  const std::string& name() const { return name_; }

 private:
  Observable& owner_;
  std::string name_;
  T value_;
};

}  // namespace ui
