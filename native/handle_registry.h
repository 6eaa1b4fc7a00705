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

#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

namespace tabulo::native {

namespace detail {
// The thread's lease entry: the last borrowed handle with a strong
// reference to its object. Trivially destructible and constant-initialised,
// like the last-error store: an export called from a later thread_local
// destructor or from the host's atexit handlers finds a valid state. The
// reference lives in raw storage and is dropped by a separate releaser when
// the thread ends; after that the thread borrows through ordinary
// references only. Declared here so that the hit is inlined into the
// exports that run once per cell; everything else is out of line.
struct BorrowCache {
  uint64_t id;
  const void* kind;   // HandleRegistry::KindTag
  uint64_t removals;  // the removal count when the entry was filled
  void* object;       // null when the entry is empty
  bool busy;          // a lease of the entry is live
  bool releaser_armed;
  bool thread_ended;
  alignas(std::shared_ptr<void>) unsigned char reference[sizeof(std::shared_ptr<void>)];
};

extern constinit thread_local BorrowCache t_borrow;

// Successful removals so far: an entry filled at another count may name a
// removed handle. Apart from the shards so that a hit reads no more than
// this and its own thread's entry.
extern std::atomic<uint64_t> g_removals;
}  // namespace detail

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

  // What Borrow hands out: the object, kept alive until the lease ends.
  // Every live lease also marks its object as in a call on this thread (the
  // thread's cache entry while it is busy, else the lease itself, linked
  // into the thread's list of ordinary leases), so that a close from inside
  // a caller callback can tell that an export still uses the object.
  // Neither copyable nor movable: Borrow builds it in place, which keeps the
  // list's links valid and the cached hit free of a move.
  class ErasedLease {
   public:
    ErasedLease() = default;
    ErasedLease(const ErasedLease&) = delete;
    ErasedLease& operator=(const ErasedLease&) = delete;
    ~ErasedLease() {
      if (busy_ != nullptr) {
        *busy_ = false;
      } else if (prev_ != nullptr) {
        Unlink();
      }
    }
    void* Get() const noexcept { return object_; }
    // The lease is the thread's cache entry (else it holds its own reference).
    bool Cached() const noexcept { return busy_ != nullptr; }

   private:
    friend class HandleRegistry;
    ErasedLease(void* object, bool* busy) noexcept : object_(object), busy_(busy) {}
    ErasedLease(void* object, std::shared_ptr<void> owned) noexcept;
    void Unlink() noexcept;
    void* object_ = nullptr;
    std::shared_ptr<void> owned_;  // empty when the thread's cache holds the reference
    bool* busy_ = nullptr;         // the cache entry this lease keeps busy
    // The thread's list of leases holding `owned_`; prev_ is null when unlinked.
    ErasedLease* next_ = nullptr;
    ErasedLease** prev_ = nullptr;
  };

  template <class T>
  class Lease {
   public:
    T* get() const noexcept { return static_cast<T*>(lease_.Get()); }
    T* operator->() const noexcept { return get(); }
    T& operator*() const noexcept { return *get(); }
    explicit operator bool() const noexcept { return lease_.Get() != nullptr; }

   private:
    friend class HandleRegistry;
    explicit Lease(uint64_t id) : lease_(BorrowErased(id, KindOf<T>())) {}
    ErasedLease lease_;
  };

  // TryGet for the exports called once per row or per cell (row cursors,
  // writer handles): the lease holds a strong reference like TryGet's
  // result, but when the id is the one this thread borrowed last and no
  // handle of any kind was removed since, it comes from a per-thread cache
  // entry without an atomic operation or a map lookup (TryGet costs as much
  // as a narrow row's whole view). A lease taken while the thread's entry
  // is still leased (a caller callback calling back into a row or cell
  // export) takes an ordinary reference instead. The cache keeps its
  // reference until the thread borrows another id, the handle is closed on
  // this thread, or the thread ends; close exports release what the object
  // holds, so a handle closed on another thread pins no more than its own
  // small shell in the meantime.
  //
  // A lease is also how an export says it is running on its object: see
  // TryRemove's second form. Exports that call back into the host (reads
  // through a callback source) therefore hold a lease, not a TryGet result,
  // for as long as they use the object.
  template <class T>
  [[nodiscard]] static Lease<T> Borrow(uint64_t id) {
    return Lease<T>(id);
  }

  // True when another lease of the leased object is live on this thread:
  // the export was called from inside a callback of an export still using
  // the object, whose state (an enumerator half-way through a refill) it
  // must not touch. Only a lease that missed the thread's cache can be one,
  // so a hit pays one test: a hit needs the entry free and not retired, and
  // while any lease is live on the thread the entry is busy or retired (a
  // miss takes a lease of its own only then, or else becomes the busy entry
  // itself, and leases end in the reverse order of their start).
  template <class T>
  [[nodiscard]] static bool Reentered(const Lease<T>& lease) noexcept {
    return !lease.lease_.Cached() && lease.lease_.Get() != nullptr && ReenteredErased(lease.lease_);
  }

  // Removes and returns the object under `id` when it is live and of kind T.
  // The lookup, kind test and removal are one atomic step, so of several
  // threads removing one id exactly one receives the object. An entry of
  // another kind stays registered.
  template <class T>
  [[nodiscard]] static std::shared_ptr<T> TryRemove(uint64_t id) {
    return std::static_pointer_cast<T>(RemoveErased(id, KindOf<T>(), nullptr));
  }

  // As above, and `in_call` tells whether a lease of the removed object is
  // live on this thread: the close was called from inside a callback of an
  // export that still uses the object. Such a close must leave the object
  // whole; the export lets go of it when it returns. A lease held by another
  // thread is not seen (closing under another thread's call is the caller's
  // error), which keeps the marker free for the exports.
  template <class T>
  [[nodiscard]] static std::shared_ptr<T> TryRemove(uint64_t id, bool& in_call) {
    in_call = false;
    return std::static_pointer_cast<T>(RemoveErased(id, KindOf<T>(), &in_call));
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
  static ErasedLease BorrowErased(uint64_t id, KindTag kind);
  static ErasedLease BorrowMiss(uint64_t id, KindTag kind, uint64_t removals);
  static std::shared_ptr<void> RemoveErased(uint64_t id, KindTag kind, bool* in_call);
  static bool ReenteredErased(const ErasedLease& lease) noexcept;
  static bool LeasedHere(const void* object, const ErasedLease* except) noexcept;
};

inline HandleRegistry::ErasedLease HandleRegistry::BorrowErased(uint64_t id, KindTag kind) {
  // Read before the lookup of a miss: a removal after this read changes the
  // count, so the entry filled from that lookup is not trusted again. Read
  // before the thread's entry is located, too: in the shared library that
  // takes a call, which the compiler repeats after an acquire load.
  const uint64_t removals = detail::g_removals.load(std::memory_order_acquire);
  detail::BorrowCache& c = detail::t_borrow;
  if (c.object != nullptr && c.id == id && c.kind == kind && c.removals == removals && !c.busy &&
      !c.thread_ended) [[likely]] {
    c.busy = true;
    return ErasedLease(c.object, &c.busy);
  }
  return BorrowMiss(id, kind, removals);
}

}  // namespace tabulo::native
