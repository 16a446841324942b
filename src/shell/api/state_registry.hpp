#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace tovarindle::shell {

// Shared objects of the running application, one value per type.
// Thread-safe; lookups never block on anything but the registry's own lock.
class StateRegistry {
 public:
  // Registers the value; false (and the earlier value stays) when one of that type is present.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.try_emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }

  // The registered value, or null.
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  template <class T>
  bool contains() const {
    return try_get<T>() != nullptr;
  }

  // Drops every value (outside the lock, so their destructors may use the registry).
  void clear() {
    std::unordered_map<std::type_index, std::shared_ptr<void>> dropped;
    {
      std::lock_guard lock(mutex_);
      dropped.swap(values_);
    }
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace tovarindle::shell
