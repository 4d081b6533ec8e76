// Per-property change observation of a model object: an observer hears which
// property changed, after the change. Observers run on the model's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

namespace varno {

template <class Property>
class ObservationRegistrar {
 public:
  using Observer = std::function<void(Property)>;
  using Token = uint64_t;

  Token observe(Observer observer) {
    Token token = next_++;
    observers_[token] = std::move(observer);
    return token;
  }
  void cancel(Token token) { observers_.erase(token); }

  void changed(Property property) {
    auto observers = observers_;  // an observer may observe or cancel
    for (auto& [token, observer] : observers) observer(property);
  }

 private:
  std::map<Token, Observer> observers_;
  Token next_ = 1;
};

}  // namespace varno
