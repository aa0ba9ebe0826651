/*
 * Implements a tagged value: numbers and booleans sit directly in the payload union, while texts,
 * lists, dicts and buffers are reached through a heap-allocated shared_ptr that belongs to one Var
 * alone. The tag and the union must change together, because the tag alone decides how the union
 * is read and whether there is a holder to delete. The serializer half converts between a Var and
 * any target by recursing through lists and dicts. The Var read target walks a value with a stack
 * of frames, the top one being the current position. The Var write target builds a value upwards:
 * push, set, then insert into the value below.
 */
#include "base/var.h"

#include <exception>
#include <mutex>
#include <utility>

#include "base/buffer.h"
#include "base/json_serializer.h"

namespace Tavrin {

// Every accessor that finds nothing returns a reference into this single object, so a miss
// allocates nothing after the first call. Threads that arrive together on the first call wait in
// call_once until the object exists.
const DefaultValues& getDefaultInternal() {
  static std::once_flag once;
  static DefaultValues* values = nullptr;
  // Never freed: references into it are handed out and must stay valid until the process ends.
  std::call_once(once, [] { values = new DefaultValues(); });
  return *values;
}

// ---- lifetime ----

void Var::release_() {
  // Deletes only this Var's holder. The text, list, dict or buffer behind it goes away when the
  // last shared_ptr to it does.
  switch (type_) {
    case VarTypeString:
      delete holder_<std::string>();
      break;
    case VarTypeList:
      delete holder_<VarList>();
      break;
    case VarTypeDict:
      delete holder_<VarDict>();
      break;
    case VarTypeBinary:
      delete holder_<UvBuffer>();
      break;
    default:
      break;
  }
  // Going back to Null makes a repeated release harmless, for example clear() followed by the
  // destructor.
  type_ = VarTypeNull;
  payload_.holder = nullptr;
}

// Allocates a new holder that points at the same payload, so copying a list of any length costs
// one small allocation and a count increment. The current payload_ is overwritten without being
// freed, so this must run only on a Var that owns no holder.
void Var::copyFrom_(const Var& other) {
  switch (other.type_) {
    case VarTypeString:
      payload_.holder = new Holder<std::string>(*other.holder_<std::string>());
      break;
    case VarTypeList:
      payload_.holder = new Holder<VarList>(*other.holder_<VarList>());
      break;
    case VarTypeDict:
      payload_.holder = new Holder<VarDict>(*other.holder_<VarDict>());
      break;
    case VarTypeBinary:
      payload_.holder = new Holder<UvBuffer>(*other.holder_<UvBuffer>());
      break;
    default:
      // Scalars and Null own nothing, so the union is copied whole.
      payload_ = other.payload_;
      break;
  }
  type_ = other.type_;
}

Var::Var(const Var& other) {
  payload_.holder = nullptr;
  copyFrom_(other);
}

Var::Var(Var&& other) noexcept : type_(other.type_), payload_(other.payload_) {
  // The holder pointer has changed owner without touching the use count. The source must become
  // Null, or both destructors would delete the same holder.
  other.type_ = VarTypeNull;
  other.payload_.holder = nullptr;
}

Var& Var::operator=(const Var& other) {
  if (this != &other) {
    // Copy first: other may live inside this value's own list or dict.
    Var copy(other);
    // After the swap the temporary owns the old payload and frees it on leaving the block. If
    // making the copy throws, this value is still untouched.
    swap(copy);
  }
  return *this;
}

Var& Var::operator=(Var&& other) noexcept {
  if (this != &other) {
    // Other is emptied into a local before the old payload is dropped, so moving an element out of
    // this Var's own list or dict works too.
    Var taken(std::move(other));
    swap(taken);
  }
  return *this;
}

void Var::swap(Var& other) noexcept {
  std::swap(type_, other.type_);
  std::swap(payload_, other.payload_);
}

void Var::clear() { release_(); }

// ---- reading ----

bool Var::getBool(bool def) const { return type_ == VarTypeBool ? payload_.b : def; }

int Var::getInt(int def) const {
  if (type_ == VarTypeInt) {
    return payload_.i;
  }
  if (type_ == VarTypeInt64) {
    // Keeps the value modulo 2^32 and reads it as signed: 4294967301 (2^32 + 5) gives 5, and
    // 4294967295 gives -1.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(payload_.i64)));
  }
  return def;
}

long long Var::getInt64(long long def) const {
  if (type_ == VarTypeInt64) {
    return payload_.i64;
  }
  if (type_ == VarTypeInt) {
    return payload_.i;
  }
  return def;
}

double Var::getDouble(double def) const { return type_ == VarTypeDouble ? payload_.d : def; }

const std::string& Var::getString() const {
  // The first dereference reaches the shared_ptr, the second the text. The reference is tied to
  // the payload, so it must not be used once the last holder has released it.
  return type_ == VarTypeString ? **holder_<std::string>() : getDefaultInternal().emptyString;
}

std::string Var::getStringWithDefault(std::string_view def, bool emptyAsMissing) const {
  if (type_ == VarTypeString) {
    const std::string& text = **holder_<std::string>();
    // With an empty text, emptyAsMissing set gives def, while unset gives the empty text itself.
    if (!emptyAsMissing || !text.empty()) {
      return text;
    }
  }
  return std::string(def);
}

std::shared_ptr<UvBuffer> Var::getBinary() const { return type_ == VarTypeBinary ? *holder_<UvBuffer>() : nullptr; }

const VarList& Var::getList() const {
  return type_ == VarTypeList ? **holder_<VarList>() : getDefaultInternal().emptyList;
}

size_t Var::getListSize() const { return type_ == VarTypeList ? (*holder_<VarList>())->size() : 0; }

const VarDict& Var::getDict() const {
  return type_ == VarTypeDict ? **holder_<VarDict>() : getDefaultInternal().emptyDict;
}

size_t Var::getDictSize() const { return type_ == VarTypeDict ? (*holder_<VarDict>())->size() : 0; }

bool Var::hasDictMember(std::string_view key) const {
  return type_ == VarTypeDict && (*holder_<VarDict>())->count(key) != 0;
}

// Unlike std::map's operator[], a missing key inserts nothing. Since a miss gives the Null Var,
// lookups can be chained: value["a"]["b"] ends at Null if either step fails.
const Var& Var::operator[](std::string_view key) const {
  if (type_ != VarTypeDict) {
    return getDefault();
  }
  const VarDict& dict = **holder_<VarDict>();
  auto it = dict.find(key);
  return it != dict.end() ? it->second : getDefault();
}

const Var& Var::operator[](unsigned long index) const {
  if (type_ != VarTypeList) {
    return getDefault();
  }
  const VarList& list = **holder_<VarList>();
  // A list of three accepts indexes 0 to 2; index 3 gives Null.
  return index < list.size() ? list[index] : getDefault();
}

const Var& Var::getDefault() { return getDefaultInternal().null; }

Var Var::readFromJson(std::string_view json) {
  try {
    return Serializer<JsonTarget>::read<Var>(json, "").take();
  } catch (const std::exception&) {
    return Var();
  }
}

// ---- changing ----

void Var::assign(bool value) {
  // The holder must be freed before the union is overwritten, since writing the scalar destroys
  // the only pointer to it. The other scalar overloads follow the same order.
  release_();
  type_ = VarTypeBool;
  payload_.b = value;
}

void Var::assign(int value) {
  release_();
  type_ = VarTypeInt;
  payload_.i = value;
}

void Var::assign(long long value) {
  release_();
  type_ = VarTypeInt64;
  payload_.i64 = value;
}

void Var::assign(double value) {
  release_();
  type_ = VarTypeDouble;
  payload_.d = value;
}

void Var::assign(std::string_view value) {
  // A use count of 1 means no other Var or detached pointer sees this text, so it can be rewritten
  // in place. A shared text must stay as it is, or the other copies would change too.
  if (type_ == VarTypeString && holder_<std::string>()->use_count() == 1) {
    (*holder_<std::string>())->assign(value);
    return;
  }
  // Build before releasing: value may view this Var's own text.
  auto* holder = new Holder<std::string>(std::make_shared<std::string>(value));
  release_();
  type_ = VarTypeString;
  payload_.holder = holder;
}

void Var::assign(std::string&& value) {
  if (type_ == VarTypeString && holder_<std::string>()->use_count() == 1) {
    **holder_<std::string>() = std::move(value);
    return;
  }
  // Allocation comes before the release, so a failed allocation leaves the old value in place.
  auto* holder = new Holder<std::string>(std::make_shared<std::string>(std::move(value)));
  release_();
  type_ = VarTypeString;
  payload_.holder = holder;
}

void Var::assign(std::shared_ptr<UvBuffer> value) {
  // Only this Var's own pointer is replaced, so copies keep the previous buffer. A null pointer is
  // stored as well: the kind is then Binary and getBinary() returns null.
  if (type_ == VarTypeBinary) {
    *holder_<UvBuffer>() = std::move(value);
    return;
  }
  auto* holder = new Holder<UvBuffer>(std::move(value));
  release_();
  type_ = VarTypeBinary;
  payload_.holder = holder;
}

Var& Var::operator=(VarList&& value) {
  // The contents are moved into the new payload before the old one is released, so a list living
  // somewhere inside the old payload is not destroyed too early.
  auto* holder = new Holder<VarList>(std::make_shared<VarList>(std::move(value)));
  release_();
  type_ = VarTypeList;
  payload_.holder = holder;
  return *this;
}

Var& Var::operator=(VarDict&& value) {
  auto* holder = new Holder<VarDict>(std::make_shared<VarDict>(std::move(value)));
  release_();
  type_ = VarTypeDict;
  payload_.holder = holder;
  return *this;
}

Var& Var::operator=(std::map<std::string, Var>&& value) {
  VarDict dict;
  for (auto& [key, member] : value) {
    // The source map yields its keys in the order the new dict uses, so each one belongs at the
    // end and the hint spares a search. Keys are const in the source and are copied; the values
    // are moved.
    dict.emplace_hint(dict.end(), key, std::move(member));
  }
  return *this = std::move(dict);
}

// ---- inspector ----

namespace {

// The callers cast the holder pointer before the kind is known, so it may be dereferenced only
// after the type check. The payload pointer is copied out before clear() deletes the holder;
// without that copy a sole owner would destroy the payload here.
template <class P>
std::shared_ptr<P> detach(Var& var, VarType type, std::shared_ptr<P>* holder) {
  std::shared_ptr<P> payload;
  if (var.getType() == type) {
    payload = *holder;
  }
  var.clear();
  return payload;
}

}  // namespace

std::shared_ptr<std::string> VarInspector::detachString(Var& var) {
  return detach(var, VarTypeString, var.holder_<std::string>());
}

std::shared_ptr<UvBuffer> VarInspector::detachBinary(Var& var) {
  return detach(var, VarTypeBinary, var.holder_<UvBuffer>());
}

std::shared_ptr<VarList> VarInspector::detachList(Var& var) { return detach(var, VarTypeList, var.holder_<VarList>()); }

std::shared_ptr<VarDict> VarInspector::detachDict(Var& var) { return detach(var, VarTypeDict, var.holder_<VarDict>()); }

// ---- serializer support ----

bool UserDefinedSerializer<Var>::read(__SerializeInternal::ReadTarget& target, Var& value) {
  if (target.isBool()) {
    value.assign(target.getBool());
    return true;
  }
  if (target.isInt()) {
    // The target delivers a long long, so integers arrive as Int64. An Int written out and read
    // back through the Var targets therefore changes its kind but not its value.
    value.assign(target.getInt());
    return true;
  }
  if (target.isFloat()) {
    value.assign(target.getFloat());
    return true;
  }
  // Tried before isStr so that a target offering both, as the Var target does, needs no temporary
  // string.
  if (target.isStrView()) {
    value.assign(target.getStrView());
    return true;
  }
  if (target.isStr()) {
    value.assign(target.getStr());
    return true;
  }
  if (target.isNull()) {
    value.clear();
    return true;
  }
  if (target.isBinary()) {
    value.assign(target.getBinary());
    return true;
  }
  if (target.isList()) {
    const size_t size = target.getListSize();
    // Items are gathered in a local list, so a failure part way leaves value as it was.
    VarList list;
    list.reserve(size);
    for (size_t i = 0; i < size; ++i) {
      if (!target.getListItem(i)) {
        return false;
      }
      bool ok = read(target, list.emplace_back());
      // Pops before the result is checked: the frame pushed by getListItem must come off on
      // failure too, or the target would stay one level too deep.
      target.popItem();
      if (!ok) {
        return false;
      }
    }
    value = std::move(list);
    return true;
  }
  if (target.isDict()) {
    VarDict dict;
    target.iterateDictItems([&target, &dict](std::string_view key) {
      // A key that comes twice reuses its entry, so the later value replaces the earlier one.
      auto it = dict.find(key);
      if (it == dict.end()) {
        it = dict.emplace(std::string(key), Var()).first;
      }
      if (!read(target, it->second)) {
        // An unreadable member costs only its own key and the dict still succeeds, whereas an
        // unreadable list item fails the whole list.
        dict.erase(it);
      }
    });
    value = std::move(dict);
    return true;
  }
  return false;
}

void UserDefinedSerializer<Var>::write(__SerializeInternal::WriteTarget& target, Var& value) {
  switch (value.getType()) {
    case VarTypeBool:
      target.setBool(value.getBool());
      break;
    case VarTypeInt:
    case VarTypeInt64:
      target.setInt(value.getInt64());
      break;
    case VarTypeDouble:
      target.setFloat(value.getDouble());
      break;
    case VarTypeString:
      target.setStr(value.getString());
      break;
    case VarTypeBinary:
      target.setBinary(value.getBinary());
      break;
    case VarTypeList:
      target.setList();
      // The elements are shared with the value; writing never changes them.
      for (const Var& element : value.getList()) {
        // Each element gets its own slot on top of the target, is written there recursively, and
        // is then moved into the list just below. The three calls must stay paired for nested
        // values to land in the right parent.
        target.pushNewValue();
        write(target, const_cast<Var&>(element));
        target.insertToList();
      }
      break;
    case VarTypeDict:
      target.setDict();
      for (const auto& [key, member] : value.getDict()) {
        target.pushNewValue();
        write(target, const_cast<Var&>(member));
        target.insertToDict(key);
      }
      break;
    default:
      target.setNull();
      break;
  }
}

// ---- Var family ----

VarTarget::ReadTarget* VarTarget::createRead() { return new VarReadTargetImpl(); }

// Created with plain new, so the caller owns the result.
VarTarget::WriteTarget* VarTarget::createWrite() { return new VarWriteTargetImpl(); }

Var VarTarget::createNull() { return Var(); }

bool VarReadTargetImpl::readFrom(const Var& source, std::string_view rootName) {
  if (!frames_.empty()) {
    return false;
  }
  frames_.push_back(VarNodeInfo{std::string(rootName), source});
  return true;
}

// With no frame pushed the target behaves as if positioned on Null, so the getters return their
// defaults.
const Var& VarReadTargetImpl::current_() const { return frames_.empty() ? Var::getDefault() : frames_.back().value; }

// Takes ownership: the cache is deleted together with this target.
void VarReadTargetImpl::addCache(__SerializeInternal::NodeCache* cache) { caches_.emplace_back(cache); }

void VarReadTargetImpl::popItem() {
  if (!frames_.empty()) {
    frames_.pop_back();
  }
}

// Joins the segments from the root up. With root name "root", key "a" and index 2, the frames hold
// "root", ".a" and "[2]", giving "root.a[2]".
std::string VarReadTargetImpl::currentPath() const {
  std::string path;
  for (const auto& frame : frames_) {
    path += frame.segment;
  }
  return path;
}

bool VarReadTargetImpl::isBool() { return current_().getType() == VarTypeBool; }

bool VarReadTargetImpl::getBool() { return current_().getBool(false); }

bool VarReadTargetImpl::isInt() {
  const VarType type = current_().getType();
  return type == VarTypeInt || type == VarTypeInt64;
}

long long VarReadTargetImpl::getInt() { return current_().getInt64(0); }

bool VarReadTargetImpl::isFloat() { return current_().getType() == VarTypeDouble; }

double VarReadTargetImpl::getFloat() { return current_().getDouble(0.0); }

bool VarReadTargetImpl::isStrView() { return current_().getType() == VarTypeString; }

bool VarReadTargetImpl::isStr() { return current_().getType() == VarTypeString; }

std::string_view VarReadTargetImpl::getStrView() { return current_().getString(); }

std::string VarReadTargetImpl::getStr() { return current_().getString(); }

bool VarReadTargetImpl::isNull() { return current_().getType() == VarTypeNull; }

bool VarReadTargetImpl::isBinary() { return current_().getType() == VarTypeBinary; }

std::shared_ptr<UvBuffer> VarReadTargetImpl::getBinary() { return current_().getBinary(); }

bool VarReadTargetImpl::isList() { return current_().getType() == VarTypeList; }

size_t VarReadTargetImpl::getListSize() { return current_().getListSize(); }

bool VarReadTargetImpl::getListItem(size_t index) {
  const Var& value = current_();
  if (value.getType() != VarTypeList || index >= value.getListSize()) {
    return false;
  }
  // Copy before pushing: the push may move the frame that holds value.
  Var item = value.getList()[index];
  frames_.push_back(VarNodeInfo{fmt::format("[{}]", index), std::move(item)});
  return true;
}

bool VarReadTargetImpl::isDict() { return current_().getType() == VarTypeDict; }

bool VarReadTargetImpl::getDictItem(std::string_view key) {
  const Var& value = current_();
  if (!value.hasDictMember(key)) {
    return false;
  }
  // Copied before the push for the same reason as in getListItem; the copy shares the payload, so
  // it stays cheap for large members.
  Var member = value[key];
  frames_.push_back(VarNodeInfo{fmt::format(".{}", key), std::move(member)});
  return true;
}

void VarReadTargetImpl::iterateDictItems(const std::function<void(std::string_view key)>& fn) {
  // A copy of the value keeps the dict alive while frames are pushed above it.
  const Var dictValue = current_();
  for (const auto& [key, member] : dictValue.getDict()) {
    frames_.push_back(VarNodeInfo{fmt::format(".{}", key), member});
    fn(key);
    // Removes the member's frame, which requires fn to have popped whatever it pushed itself.
    frames_.pop_back();
  }
}

VarWriteTargetImpl::VarWriteTargetImpl() {
  // Room for the root and 15 nested values before the stack has to reallocate.
  stack_.reserve(16);
  stack_.emplace_back();
}

void VarWriteTargetImpl::setBool(bool value) { stack_.back().assign(value); }

void VarWriteTargetImpl::setFloat(double value) { stack_.back().assign(value); }

void VarWriteTargetImpl::setInt(long long value) { stack_.back().assign(value); }

void VarWriteTargetImpl::setStrView(std::string_view value) { stack_.back().assign(value); }

void VarWriteTargetImpl::setStr(const std::string& value) { stack_.back().assign(value); }

void VarWriteTargetImpl::setStr(std::string&& value) { stack_.back().assign(std::move(value)); }

// A fresh list has a single holder, which lets insertToList append to it in place.
void VarWriteTargetImpl::setList() { stack_.back() = VarList(); }

void VarWriteTargetImpl::setDict() { stack_.back() = VarDict(); }

void VarWriteTargetImpl::setNull() { stack_.back().clear(); }

void VarWriteTargetImpl::setBinary(std::shared_ptr<UvBuffer> value) { stack_.back().assign(std::move(value)); }

void VarWriteTargetImpl::pushNewValue() { stack_.emplace_back(); }

void VarWriteTargetImpl::insertToList() {
  // A lone entry is the root, which has no parent and must stay for writeTo.
  if (stack_.size() < 2) {
    return;
  }
  Var& parent = stack_[stack_.size() - 2];
  if (parent.getType() == VarTypeList) {
    // The list was made by setList on this stack and is held by nothing else.
    (*parent.holder_<VarList>())->push_back(std::move(stack_.back()));
  }
  // The top value is popped even when the parent is not a list, so each push stays matched by one
  // insert.
  stack_.pop_back();
}

// Starting from a root dict, pushNewValue, setInt(5) and insertToDict("n") take the stack from
// [{}] through [{}, Null] and [{}, 5] to [{"n": 5}].
void VarWriteTargetImpl::insertToDict(std::string_view key) {
  if (stack_.size() < 2) {
    return;
  }
  Var& parent = stack_[stack_.size() - 2];
  if (parent.getType() == VarTypeDict) {
    VarDict& dict = **parent.holder_<VarDict>();
    auto it = dict.find(key);
    if (it != dict.end()) {
      it->second = std::move(stack_.back());
    } else {
      dict.emplace(std::string(key), std::move(stack_.back()));
    }
  }
  stack_.pop_back();
}

// The returned Var shares its list or dict with the root still on the stack, so call this after
// the last insert.
Var VarWriteTargetImpl::writeTo() { return stack_.front(); }

}  // namespace Tavrin
