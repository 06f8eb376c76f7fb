#pragma once
// Small blocks kept per thread for reuse: the parsed header fields of one exchange are
// a handful of nodes of under 256 bytes each, allocated and freed again with every
// request. SmallPoolAllocator hands them out from the calling thread's free lists and
// takes them back there, so a connection that has served one request serves the next
// without calling the heap for its fields.
//
// A block may be freed on another thread than the one that allocated it (an exchange
// may move between threads): it then joins that thread's lists. Each list keeps at most
// kSmallPoolKeep blocks; more go back to the heap, and a thread's lists are emptied when
// the thread ends. Under AddressSanitizer every block goes to the heap and back, so its
// checks see each one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

namespace quellmir::text {

namespace detail {

/// Block sizes of the pool's lists; larger requests go to the heap.
inline constexpr std::array<std::size_t, 4> kSmallPoolSizes{32, 64, 128, 256};
/// Most blocks one thread keeps in one list.
inline constexpr std::uint32_t kSmallPoolKeep = 256;

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSmallPoolOn = false;
#else
inline constexpr bool kSmallPoolOn = true;
#endif

struct SmallPoolLists {
  struct Node {
    Node* next;
  };
  std::array<Node*, kSmallPoolSizes.size()> head{};
  std::array<std::uint32_t, kSmallPoolSizes.size()> count{};

  SmallPoolLists() = default;
  SmallPoolLists(const SmallPoolLists&) = delete;
  SmallPoolLists& operator=(const SmallPoolLists&) = delete;
  ~SmallPoolLists();
};

/// Set once this thread's lists are gone (blocks freed later, as other thread-local
/// objects are destroyed, go straight to the heap).
inline thread_local constinit bool t_small_pool_gone = false;

inline SmallPoolLists::~SmallPoolLists() {
  t_small_pool_gone = true;
  for (Node*& h : head) {
    while (h != nullptr) {
      Node* next = h->next;
      ::operator delete(h);
      h = next;
    }
  }
}

inline SmallPoolLists& small_pool_lists() {
  thread_local SmallPoolLists lists;
  return lists;
}

/// The list whose blocks hold `bytes`, or kSmallPoolSizes.size() for the heap.
constexpr std::size_t small_pool_class(std::size_t bytes) noexcept {
  for (std::size_t i = 0; i < kSmallPoolSizes.size(); ++i) {
    if (bytes <= kSmallPoolSizes[i]) return i;
  }
  return kSmallPoolSizes.size();
}

inline void* small_pool_allocate(std::size_t bytes) {
  const std::size_t c = small_pool_class(bytes);
  if (!kSmallPoolOn || c == kSmallPoolSizes.size() || t_small_pool_gone) return ::operator new(bytes);
  SmallPoolLists& lists = small_pool_lists();
  if (SmallPoolLists::Node* n = lists.head[c]) {
    lists.head[c] = n->next;
    --lists.count[c];
    return n;
  }
  return ::operator new(kSmallPoolSizes[c]);
}

inline void small_pool_deallocate(void* p, std::size_t bytes) noexcept {
  const std::size_t c = small_pool_class(bytes);
  if (!kSmallPoolOn || c == kSmallPoolSizes.size() || t_small_pool_gone) {
    ::operator delete(p);
    return;
  }
  SmallPoolLists& lists = small_pool_lists();
  if (lists.count[c] >= kSmallPoolKeep) {
    ::operator delete(p);
    return;
  }
  auto* n = static_cast<SmallPoolLists::Node*>(p);
  n->next = lists.head[c];
  lists.head[c] = n;
  ++lists.count[c];
}

}  // namespace detail

/// A stateless allocator over the calling thread's small-block lists (see above). Types
/// aligned beyond max_align_t are not supported.
template <typename T>
class SmallPoolAllocator {
 public:
  using value_type = T;
  using is_always_equal = std::true_type;

  SmallPoolAllocator() noexcept = default;
  template <typename U>
  SmallPoolAllocator(const SmallPoolAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= alignof(std::max_align_t));
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(detail::small_pool_allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { detail::small_pool_deallocate(p, n * sizeof(T)); }

  template <typename U>
  friend bool operator==(const SmallPoolAllocator&, const SmallPoolAllocator<U>&) noexcept {
    return true;
  }
};

}  // namespace quellmir::text
