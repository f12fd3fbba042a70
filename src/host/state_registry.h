#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>
#include <vector>

namespace orv {

// Managed state: one object per type, owned for the whole run, borrowed by commands. Registration order is
// kept (it is the documented order of creation); registering a type twice keeps the first object, as the
// framework's `manage` does, and answers false.
class StateRegistry {
 public:
  template <typename T>
  bool manage(std::shared_ptr<T> object) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = objects_.emplace(std::type_index(typeid(T)), object);
    if (inserted) {
      order_.push_back(std::type_index(typeid(T)));
    }
    return inserted;
  }

  // Null when the type was never registered.
  template <typename T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) {
      return nullptr;
    }
    return std::static_pointer_cast<T>(it->second);
  }

  std::vector<std::type_index> registration_order() const {
    std::lock_guard lock(mutex_);
    return order_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> objects_;
  std::vector<std::type_index> order_;
};

}  // namespace orv
