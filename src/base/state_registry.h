#pragma once
// The registry of managed states: one value per type, registered once at start-up and looked
// up by type from any thread until the process ends.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "base/expect.h"

namespace qiv {

std::string demangled_type_name(const std::type_info& type);

class StateRegistry {
 public:
  template <class T>
  T& manage(std::shared_ptr<T> value) {
    std::unique_lock lock(mutex_);
    auto [it, inserted] = states_.emplace(std::type_index(typeid(T)), value);
    if (!inserted) {
      lock.unlock();
      fail_fast("state for type '" + demangled_type_name(typeid(T)) + "' is already being managed");
    }
    return *value;
  }
  template <class T, class... Args>
  T& emplace(Args&&... args) {
    return manage<T>(std::make_shared<T>(std::forward<Args>(args)...));
  }
  template <class T>
  T& state() const {
    T* found = try_state<T>();
    if (!found) fail_fast("state() called before manage() for " + demangled_type_name(typeid(T)));
    return *found;
  }
  // The state of type T, made with its default constructor by the first caller that asks, for
  // states a module keeps to itself and creates on first use from any thread.
  template <class T>
  T& state_or_emplace() {
    if (T* found = try_state<T>()) return *found;
    std::unique_lock lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) it = states_.emplace(std::type_index(typeid(T)), std::make_shared<T>()).first;
    return *static_cast<T*>(it->second.get());
  }
  template <class T>
  T* try_state() const {
    std::shared_lock lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return static_cast<T*>(it->second.get());
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace qiv
