// The process-wide registry behind every uint64 handle of the C interface.
//
// One id space for all kinds (workbooks, row cursors, typed readers,
// writers): an id given to an export that expects another kind is refused
// exactly like an unknown id. Ids come from one atomic 64-bit counter
// starting at 1; 0 is never issued and always means "no handle".
//
// The map is split into shards, each a mutex and a hash map, so lookups of
// different handles from different threads rarely meet. No caller code runs
// under a shard lock: objects are handed out (and released) outside it, so a
// destructor that calls back into the host cannot deadlock the registry. The
// registry is created on first use and intentionally never destroyed: a host
// thread still inside an export while main returns, or a handle the host
// never closed, must not meet a destroyed map, and no object destructor (and
// with it no caller callback) runs after main. A fork handler holds every
// shard lock across fork() so the child never inherits a lock held by a
// thread that no longer exists.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

namespace tabulo::native {

class HandleRegistry {
 public:
  // A unique tag per registered type: the kind of an entry is the type it
  // was registered as.
  using KindTag = const void*;
  template <class T>
  static KindTag KindOf() noexcept {
    return TagOf<std::remove_cv_t<T>>();
  }

  // Registers the object and returns its new id (never 0, never an id that is
  // live). Throws std::bad_alloc when the map cannot grow.
  template <class T>
  static uint64_t Register(std::shared_ptr<T> object) {
    return RegisterErased(KindOf<T>(), std::shared_ptr<void>(std::move(object)));
  }

  // The object under `id` when it is live and of kind T; else null.
  template <class T>
  [[nodiscard]] static std::shared_ptr<T> TryGet(uint64_t id) {
    return std::static_pointer_cast<T>(GetErased(id, KindOf<T>()));
  }

  // Removes and returns the object under `id` when it is live and of kind T.
  // The lookup, kind test and removal are one atomic step, so of several
  // threads removing one id exactly one receives the object. An entry of
  // another kind stays registered.
  template <class T>
  [[nodiscard]] static std::shared_ptr<T> TryRemove(uint64_t id) {
    return std::static_pointer_cast<T>(RemoveErased(id, KindOf<T>()));
  }

  // For the open exports: writes the new id of `object` (or 0 when there is
  // none) to *out_id and returns `status` unchanged.
  template <class T>
  static int32_t RegisterResult(int32_t status, std::shared_ptr<T> object, uint64_t* out_id) {
    *out_id = object ? Register(std::move(object)) : 0;
    return status;
  }

  // Number of live handles; for tests and diagnostics.
  static size_t CountForTesting();

 private:
  template <class T>
  static KindTag TagOf() noexcept {
    static const char tag = 0;
    return &tag;
  }

  static uint64_t RegisterErased(KindTag kind, std::shared_ptr<void> object);
  static std::shared_ptr<void> GetErased(uint64_t id, KindTag kind);
  static std::shared_ptr<void> RemoveErased(uint64_t id, KindTag kind);
};

}  // namespace tabulo::native
