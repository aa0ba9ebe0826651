#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>

namespace wevra {

// One entry of an LRUCache; owned by the cache.
template <class K, class V>
struct DLinkedNode {
  K key{};
  V value{};
  DLinkedNode* prev = nullptr;  // toward the front (more recent)
  DLinkedNode* next = nullptr;  // toward the back (less recent)
};

// A bounded least-recently-used cache. Not thread-safe: its owners call it under their own lock.
// The list runs from head_ (most recent) to tail_ (least recent) between two sentinels that live as long
// as the cache, so no move ever has to test for an end.
template <class K, class V>
class LRUCache {
 public:
  explicit LRUCache(int capacity) : head_(new Node()), tail_(new Node()), capacity_(capacity) {
    head_->next = tail_;
    tail_->prev = head_;
    cache_.max_load_factor(1.0F);
  }
  ~LRUCache() {
    freeEntries_();
    delete head_;
    delete tail_;
  }
  LRUCache(const LRUCache&) = delete;
  LRUCache& operator=(const LRUCache&) = delete;

  // A hit makes the entry the most recent.
  std::optional<V> get(const K& key) {
    auto it = cache_.find(key);
    if (it == cache_.end()) {
      return std::nullopt;
    }
    moveToFront_(it->second);
    return it->second->value;
  }

  // Looks without counting as a use, for callers that accept an entry only after checking it.
  const V* peek(const K& key) const {
    auto it = cache_.find(key);
    return it == cache_.end() ? nullptr : &it->second->value;
  }

  void put(K key, V value) {
    auto it = cache_.find(key);
    if (it != cache_.end()) {
      it->second->value = std::move(value);
      moveToFront_(it->second);
      return;
    }
    const bool full = size_ >= capacity_;
    Node* node = new Node{key, std::move(value), nullptr, nullptr};
    cache_.emplace(std::move(key), node);
    linkFront_(node);
    ++size_;
    if (full) {
      Node* victim = tail_->prev;
      // With a capacity of 0 the victim is the new node itself: the cache then holds nothing, as it must.
      unlink_(victim);
      cache_.erase(victim->key);
      delete victim;
      --size_;
    }
  }

  // Not a use of any other entry.
  void remove(K key) {
    auto it = cache_.find(key);
    if (it == cache_.end()) {
      return;
    }
    Node* node = it->second;
    unlink_(node);
    cache_.erase(it);
    delete node;
    --size_;
  }

  // Removes every entry whose value the predicate picks; the order of the others is kept.
  template <class Pred>
  void removeIf(Pred pick) {
    for (Node* node = head_->next; node != tail_;) {
      Node* next = node->next;
      if (pick(node->value)) {
        unlink_(node);
        cache_.erase(node->key);
        delete node;
        --size_;
      }
      node = next;
    }
  }

  // Empties the cache; it stays usable with the same capacity.
  void reset() {
    if (cache_.empty()) {
      return;
    }
    freeEntries_();
    cache_.clear();
    head_->next = tail_;
    tail_->prev = head_;
    size_ = 0;
  }

  int32_t size() const { return size_; }
  int32_t capacity() const { return capacity_; }

 private:
  using Node = DLinkedNode<K, V>;

  static void unlink_(Node* node) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
  }
  void linkFront_(Node* node) {
    node->prev = head_;
    node->next = head_->next;
    head_->next->prev = node;
    head_->next = node;
  }
  void moveToFront_(Node* node) {
    unlink_(node);
    linkFront_(node);
  }
  void freeEntries_() {
    Node* node = head_->next;
    while (node != tail_) {
      Node* next = node->next;
      delete node;
      node = next;
    }
  }

  std::unordered_map<K, Node*> cache_;
  Node* head_;
  Node* tail_;
  int32_t size_ = 0;
  int32_t capacity_;
};

}  // namespace wevra
