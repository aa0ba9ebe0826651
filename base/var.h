#pragma once

// Tavrin::Var: a small dynamic value (boolean, number, text, list, dictionary, byte data or nothing) that
// copies cheaply: texts, lists, dictionaries and buffers are shared between copies, never copied. Also the
// serializer support for Var: a hand-written UserDefinedSerializer<Var> (a Var member of any record) and
// the Var family of targets, VarTarget, which reads records from and writes them into a Var.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/serialize.h"

namespace Tavrin {

class UvBuffer;

enum VarType : int32_t {
  VarTypeBool = 0,
  VarTypeInt = 1,
  VarTypeInt64 = 2,
  VarTypeDouble = 3,
  VarTypeString = 4,
  VarTypeList = 5,
  VarTypeDict = 6,
  VarTypeBinary = 7,
  VarTypeNull = 8,
};

class Var;
using VarList = std::vector<Var>;
// Ordered by byte-wise key comparison; looked up by string view without a copy of the key.
using VarDict = std::map<std::string, Var, std::less<>>;

class Var {
 public:
  Var() noexcept { payload_.holder = nullptr; }
  Var(const Var& other);
  Var(Var&& other) noexcept;
  Var& operator=(const Var& other);
  Var& operator=(Var&& other) noexcept;
  ~Var() { release_(); }

  explicit Var(bool value) { assign(value); }
  explicit Var(int value) { assign(value); }
  explicit Var(long value) { assign(value); }
  explicit Var(long long value) { assign(value); }
  explicit Var(double value) { assign(value); }
  explicit Var(std::string_view value) { assign(value); }
  explicit Var(const char* value) { assign(std::string_view(value)); }
  explicit Var(std::string&& value) { assign(std::move(value)); }
  explicit Var(const std::string& value) { assign(value); }
  explicit Var(VarList&& value) { *this = std::move(value); }
  explicit Var(VarDict&& value) { *this = std::move(value); }
  explicit Var(std::shared_ptr<UvBuffer> value) { assign(std::move(value)); }

  VarType getType() const { return type_; }
  bool isNull() const { return type_ == VarTypeNull; }

  // Reading: a value of another kind gives the default, an empty text/list/dict or the Null value. The
  // references returned for missing values point at process-wide defaults that live until exit.
  bool getBool(bool def = false) const;
  // Int as is; Int64 keeps its low 32 bits.
  int getInt(int def = 0) const;
  // Int64 as is; Int widened with its sign.
  long long getInt64(long long def = 0) const;
  // Double only; integers are not converted.
  double getDouble(double def = 0.0) const;
  const std::string& getString() const;
  // The text when this is a String (and, with emptyAsMissing, a non-empty one); otherwise the default.
  std::string getStringWithDefault(std::string_view def, bool emptyAsMissing) const;
  std::shared_ptr<UvBuffer> getBinary() const;
  const VarList& getList() const;
  size_t getListSize() const;
  const VarDict& getDict() const;
  size_t getDictSize() const;
  bool hasDictMember(std::string_view key) const;
  const Var& operator[](std::string_view key) const;
  const Var& operator[](const char* key) const { return (*this)[std::string_view(key)]; }
  const Var& operator[](unsigned long index) const;
  const Var& operator[](int index) const {
    return index < 0 ? getDefault() : (*this)[static_cast<unsigned long>(index)];
  }

  // The process-wide Null value.
  static const Var& getDefault();
  // The value of a JSON text; Null when the text does not parse. Never throws.
  static Var readFromJson(std::string_view json);

  // Changing: the old payload is released (other copies keep it).
  void assign(bool value);
  void assign(int value);
  void assign(long value) { assign(static_cast<long long>(value)); }
  void assign(long long value);
  void assign(double value);
  // A String that is the sole holder of its text replaces the text in place; a shared one gets a new text.
  void assign(std::string_view value);
  void assign(const std::string& value) { assign(std::string_view(value)); }
  void assign(std::string&& value);
  void assign(const char* value) { assign(std::string_view(value)); }
  void assign(std::shared_ptr<UvBuffer> value);
  Var& operator=(std::shared_ptr<UvBuffer> value) {
    assign(std::move(value));
    return *this;
  }
  Var& operator=(VarList&& value);
  Var& operator=(VarDict&& value);
  Var& operator=(std::map<std::string, Var>&& value);
  void swap(Var& other) noexcept;
  void clear();

 private:
  friend class VarInspector;
  friend class VarWriteTargetImpl;  // fills the lists and dicts it has just made, without copying them
  template <class P>
  using Holder = std::shared_ptr<P>;

  template <class P>
  Holder<P>* holder_() const {
    return static_cast<Holder<P>*>(payload_.holder);
  }
  void release_();
  void copyFrom_(const Var& other);

  VarType type_ = VarTypeNull;
  union Payload {
    bool b;
    int32_t i;
    long long i64;
    double d;
    void* holder;  // a heap shared_ptr of this Var alone, for String, List, Dict and Binary
  } payload_;
};

// Direct access to the shared payload objects. Each detach returns the payload when the Var has that kind
// (empty otherwise) and leaves the Var Null either way; the object stays shared with other copies.
class VarInspector {
 public:
  static std::shared_ptr<std::string> detachString(Var& var);
  static std::shared_ptr<UvBuffer> detachBinary(Var& var);
  static std::shared_ptr<VarList> detachList(Var& var);
  static std::shared_ptr<VarDict> detachDict(Var& var);
};

// The process-wide values that accessors return references to when a Var lacks what was asked for.
struct DefaultValues {
  Var null;
  std::string emptyString;
  VarList emptyList;
  VarDict emptyDict;
};
const DefaultValues& getDefaultInternal();

template <>
struct UserDefinedSerializer<Var> {
  // Any readable value; false (value unchanged) when a list item cannot be read or the kind is unknown.
  static bool read(__SerializeInternal::ReadTarget& target, Var& value);
  static void write(__SerializeInternal::WriteTarget& target, Var& value);
};

class VarTarget {
 public:
  using Output = Var;
  using Source = const Var&;

  class ReadTarget : public __SerializeInternal::ReadTarget {
   public:
    // Only on an empty target: pushes the root frame (a copy of the value) and returns true.
    virtual bool readFrom(const Var& source, std::string_view rootName) = 0;
  };

  class WriteTarget : public __SerializeInternal::WriteTarget {
   public:
    virtual Var writeTo() = 0;
  };

  static ReadTarget* createRead();
  static WriteTarget* createWrite();
  static Var createNull();
};

class VarReadTargetImpl final : public VarTarget::ReadTarget {
 public:
  struct VarNodeInfo {
    std::string segment;
    Var value;  // a copy, which keeps the payload (and so any view handed out) alive while the frame exists
  };

  bool readFrom(const Var& source, std::string_view rootName) override;

  __SerializeInternal::SerializerType getSerializerType() const override {
    return __SerializeInternal::SerializerTypeVar;
  }
  void addCache(__SerializeInternal::NodeCache* cache) override;
  void popItem() override;
  std::string currentPath() const override;
  bool getBool() override;
  bool isBool() override;
  double getFloat() override;
  bool isFloat() override;
  long long getInt() override;
  bool isInt() override;
  std::string_view getStrView() override;
  bool isStrView() override;
  std::string getStr() override;
  bool isStr() override;
  bool isList() override;
  bool getListItem(size_t index) override;
  size_t getListSize() override;
  bool isDict() override;
  bool getDictItem(std::string_view key) override;
  // In key order. Exceptions thrown by fn end the iteration and reach the caller.
  void iterateDictItems(const std::function<void(std::string_view key)>& fn) override;
  bool isNull() override;
  bool isBinary() override;
  std::shared_ptr<UvBuffer> getBinary() override;

 private:
  const Var& current_() const;

  std::vector<VarNodeInfo> frames_;
  std::vector<std::unique_ptr<__SerializeInternal::NodeCache>> caches_;
};

class VarWriteTargetImpl final : public VarTarget::WriteTarget {
 public:
  VarWriteTargetImpl();

  Var writeTo() override;

  __SerializeInternal::SerializerType getSerializerType() const override {
    return __SerializeInternal::SerializerTypeVar;
  }
  void setBool(bool value) override;
  void setFloat(double value) override;
  void setInt(long long value) override;
  void setStrView(std::string_view value) override;
  void setStr(const std::string& value) override;
  void setStr(std::string&& value) override;
  void setList() override;
  void setDict() override;
  void setNull() override;
  void setBinary(std::shared_ptr<UvBuffer> value) override;
  void pushNewValue() override;
  void insertToList() override;
  // The last value under a key wins.
  void insertToDict(std::string_view key) override;

 private:
  std::vector<Var> stack_;  // starts with the root, a Null
};

}  // namespace Tavrin
