#pragma once

// Core of the schema-driven serializer: the target interfaces that a family (JSON text, Var) implements,
// the schema node base, the fixed list and dict shapes and the Context through which a record type
// declares its fields. The leaf and container nodes live in ser.types.h; the entry points in serialize.h.

#include <fmt/format.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace Tavrin {

class UvBuffer;

// Specialised per record type with either
//   static void serialize(__SerializeInternal::Context&& ctx, T& value)   (one description, both directions)
// or, written by hand,
//   static bool read(__SerializeInternal::ReadTarget& target, T& value)   (false: cannot be read)
//   static void write(__SerializeInternal::WriteTarget& target, T& value)
template <class T>
struct UserDefinedSerializer {};

namespace __SerializeInternal {

// Which family a target belongs to; hand-written write functions may branch on it.
enum SerializerType : int {
  SerializerTypeJson = 0,
  SerializerTypeVar = 4,
};

// The serializer's only exception: "read {path}{suffix} failed.", "parse source failed." or
// "serialize failed.". Thrown by the read side only (and by a schema that declares nothing).
class BadSerialize : public std::invalid_argument {
 public:
  explicit BadSerialize(const std::string& what) : std::invalid_argument(what) {}
};

// Auxiliary data a node may keep alive for the whole read; the read target owns and destroys it.
class NodeCache {
 public:
  virtual ~NodeCache() = default;
};

// A stack of frames {path segment, value}; the top frame is the current value. A successful getListItem or
// getDictItem pushes a frame that the caller removes with popItem.
class ReadTarget {
 public:
  virtual ~ReadTarget() = default;
  virtual SerializerType getSerializerType() const = 0;
  virtual void addCache(NodeCache* cache) = 0;
  virtual void popItem() = 0;
  // Segments of all frames from the bottom: the root name, ".key" per member and "[i]" per item.
  virtual std::string currentPath() const = 0;
  virtual bool getBool() = 0;
  virtual bool isBool() = 0;
  virtual double getFloat() = 0;
  virtual bool isFloat() = 0;
  virtual long long getInt() = 0;
  virtual bool isInt() = 0;
  // Valid while the current frame exists.
  virtual std::string_view getStrView() = 0;
  virtual bool isStrView() = 0;
  virtual std::string getStr() = 0;
  virtual bool isStr() = 0;
  virtual bool isList() = 0;
  virtual bool getListItem(size_t index) = 0;
  virtual size_t getListSize() = 0;
  virtual bool isDict() = 0;
  virtual bool getDictItem(std::string_view key) = 0;
  // Pushes each member's frame, calls fn with its key, pops the frame.
  virtual void iterateDictItems(const std::function<void(std::string_view key)>& fn) = 0;
  virtual bool isNull() = 0;
  virtual bool isBinary() = 0;
  // Empty pointer when the current value holds no byte data.
  virtual std::shared_ptr<UvBuffer> getBinary() = 0;
};

// A stack of values under construction; the top is the current value. What a node pushes with pushNewValue
// it consumes with insertToList or insertToDict.
class WriteTarget {
 public:
  virtual ~WriteTarget() = default;
  virtual SerializerType getSerializerType() const = 0;
  virtual void setBool(bool value) = 0;
  virtual void setFloat(double value) = 0;
  virtual void setInt(long long value) = 0;
  virtual void setStrView(std::string_view value) = 0;
  virtual void setStr(const std::string& value) = 0;
  virtual void setStr(std::string&& value) = 0;
  virtual void setList() = 0;
  virtual void setDict() = 0;
  virtual void setNull() = 0;
  virtual void setBinary(std::shared_ptr<UvBuffer> value) = 0;
  virtual void pushNewValue() = 0;
  virtual void insertToList() = 0;
  // The key must stay valid until the target's output is taken (the JSON family keeps a reference).
  virtual void insertToDict(std::string_view key) = 0;
};

// One node of a schema tree, bound by reference to a field of the value being read or written. A node owns
// the nodes in its slots.
class NodeBase {
 public:
  NodeBase() = default;
  NodeBase(const NodeBase&) = delete;
  NodeBase& operator=(const NodeBase&) = delete;
  virtual ~NodeBase() = default;

  virtual void read(ReadTarget& /*target*/) {}
  virtual void check(ReadTarget& /*target*/) {}
  virtual void write(WriteTarget& /*target*/) {}
  // The current value is missing (the suffix names it) or of the wrong kind (empty suffix). Required nodes
  // end the read here; optional ones store their default instead.
  virtual void readError(ReadTarget& target, std::string_view suffix) {
    throw BadSerialize(fmt::format("read {}{} failed.", target.currentPath(), suffix));
  }
};

class SerializerListAccess {
 public:
  virtual ~SerializerListAccess() = default;
  // Appends an empty slot and returns it.
  virtual NodeBase*& pushListItem() = 0;
};

// Marks a {key, text field, default text} triple declaring an optional text member (see operator<<).
struct KeyValueDefaultTag {};

class SerializerDictAccess {
 public:
  virtual ~SerializerDictAccess() = default;
  // The slot of the member; an empty one when the key is new, the existing one otherwise. The key is kept as
  // a view: it must outlive the schema (the schema passes literals).
  virtual NodeBase*& pushDictItem(std::string_view key) = 0;

  // Declares a required member bound to the field.
  template <class T>
  SerializerDictAccess& required(std::string_view key, T& field);
  // Declares an optional member: absent or of the wrong kind, the field gets the default.
  template <class T, class D>
  SerializerDictAccess& optional(std::string_view key, T& field, D&& def);
  // `dict << std::make_tuple(KeyValueDefaultTag{}, "key", std::ref(text), "default")`: an optional text member.
  template <class Tag, class K, class D>
  requires std::is_same_v<std::decay_t<Tag>, KeyValueDefaultTag> SerializerDictAccess& operator<<(
      const std::tuple<Tag, K, std::string&, D>& decl);
};

// Fixed list shape: items by index, always required.
class NodeFixedList final : public NodeBase, public SerializerListAccess {
 public:
  NodeFixedList() = default;
  ~NodeFixedList() override {
    for (NodeBase* item : items_) {
      delete item;
    }
  }

  // A deque, so that a slot handed out stays valid while more items are pushed.
  NodeBase*& pushListItem() override { return items_.emplace_back(nullptr); }

  void read(ReadTarget& target) override {
    if (!target.isList()) {
      readError(target, "");
      return;
    }
    for (size_t i = 0; i < items_.size(); ++i) {
      NodeBase* item = items_[i];
      if (item == nullptr) {
        continue;
      }
      if (target.getListItem(i)) {
        item->read(target);
        target.popItem();
      } else {
        item->readError(target, fmt::format("[{}]", i));
      }
    }
  }

  void write(WriteTarget& target) override {
    target.setList();
    for (NodeBase* item : items_) {
      if (item == nullptr) {
        continue;
      }
      target.pushNewValue();
      item->write(target);
      target.insertToList();
    }
  }

 private:
  std::deque<NodeBase*> items_;
};

// Fixed dict shape: members by key, always required. Members are visited (and written) in byte-wise key
// order, not in declaration order; members of the source that are not declared are ignored.
class NodeFixedDict final : public NodeBase, public SerializerDictAccess {
 public:
  NodeFixedDict() = default;
  ~NodeFixedDict() override {
    for (auto& [key, member] : members_) {
      delete member;
    }
  }

  NodeBase*& pushDictItem(std::string_view key) override { return members_.try_emplace(key, nullptr).first->second; }

  void read(ReadTarget& target) override {
    if (!target.isDict()) {
      readError(target, "");
      return;
    }
    for (auto& [key, member] : members_) {
      if (member == nullptr) {
        continue;
      }
      if (target.getDictItem(key)) {
        member->read(target);
        target.popItem();
      } else {
        member->readError(target, fmt::format(".{}", key));
      }
    }
  }

  void write(WriteTarget& target) override {
    target.setDict();
    for (auto& [key, member] : members_) {
      if (member == nullptr) {
        continue;
      }
      target.pushNewValue();
      member->write(target);
      target.insertToDict(key);
    }
  }

 private:
  // std::less<std::string_view> compares as unsigned bytes, shorter first on a common prefix.
  std::map<std::string_view, NodeBase*> members_;
};

// Where a schema declaration goes: a slot owned by the entry point or by a parent list or dict node.
class Context {
 public:
  explicit Context(NodeBase*& slot) : slot_(&slot) {}

  // Puts the node into the slot, which owns it from now on (a node already there is replaced).
  void asValue(NodeBase* node) {
    NodeBase* old = std::exchange(*slot_, node);
    delete old;
  }

  // A fixed list or dict in the slot; one already there is reused, so that a derived record can add members
  // to what its base declared.
  SerializerListAccess& asList() { return as_<NodeFixedList>(); }
  SerializerDictAccess& asDict() { return as_<NodeFixedDict>(); }

  // A node chosen by the field's type (ser.types.h), required or with a default.
  template <class T>
  void required(T& field);
  template <class T, class D>
  void optional(T& field, D&& def);

 private:
  template <class Shape>
  Shape& as_() {
    if (auto* existing = dynamic_cast<Shape*>(*slot_)) {
      return *existing;
    }
    auto* shape = new Shape();
    asValue(shape);
    return *shape;
  }

  NodeBase** slot_;
};

// Owns the read target and the value read; freeing the result frees both (the value first, since it may
// refer to caches held by the target).
template <class R, class T>
class ReadResult {
 public:
  ReadResult(R* target, T* value) : target_(target), value_(value) {}
  ReadResult(ReadResult&&) noexcept = default;
  ReadResult& operator=(ReadResult&&) noexcept = default;
  ReadResult(const ReadResult&) = delete;
  ReadResult& operator=(const ReadResult&) = delete;

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  // Moves the value out.
  T take() { return std::move(*value_); }
  T* operator->() { return value_.get(); }
  T& operator*() { return *value_; }
  R& target() { return *target_; }

 private:
  std::unique_ptr<R> target_;
  std::unique_ptr<T> value_;
};

}  // namespace __SerializeInternal

}  // namespace Tavrin
