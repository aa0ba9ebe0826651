#pragma once

// JSON text family of the serializer (base/serialize.h), over rapidjson.
//
// Numbers: a JSON number without fraction or exponent that fits into 64 bits (signed or unsigned) is an
// integer; every other number is a double, read at full double precision. Integer fields accept integers
// only. Byte data travels as {"_InternalKey":"Binary","_InternalData":"<raw bytes>"}.

#include <rapidjson/document.h>

#include <cstddef>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/memory_bound.h"
#include "base/serialize.h"

namespace Tavrin {

// Arrays and objects nested deeper than this make a text one that does not parse. Copying, comparing,
// dumping and reading a document recurse once per level: some 100,000 opening brackets (200 KB from a
// server or a peer) overflow a thread's stack. No stored or received form nests more than a few levels.
inline constexpr int kMaxJsonDepth = 1000;

// A text is also one that does not parse when the document built from it would hold more heap, at any
// moment of its parse or of its destruction, than kMaxJsonTreeBytes allows for the text: 8 bytes for each
// byte plus 8 MiB. What a document takes depends on the shape of its text more than on its size: nlohmann's
// tree of `{"n":[{},{},…]}` holds up to 48 bytes per byte, RapidJSON's document of `[0,0,…]` 20, and a
// server answer runs to 64 MiB. The 8 MiB let every text of 200 KiB or less through, whatever its shape.
// Each parse counts what it holds as it goes and stops at the first value past the budget, so a refused
// text costs no more.
inline constexpr MemoryBound kMaxJsonTreeBytes{8, 8ull << 20};

// Every reader of JSON text in the library parses through one of the two functions below, so every
// document it holds nests kMaxJsonDepth levels at most and took no more heap than the bound above.

// Parses exactly one JSON value (white space around it allowed, nothing after it) into doc, with the
// numbers read by the rule above; false on any parse error, a text past either bound included. RapidJSON's
// own number converter reads past its tables on long numbers, so nothing parses with it directly.
bool parseJsonDocument(rapidjson::Document& doc, std::string_view json);

// nlohmann::json::parse (strict, no comments) that also refuses nesting deeper than kMaxJsonDepth, and a
// tree past the heap bound, as a parse error (id 101): with allowExceptions it throws
// nlohmann::json::parse_error, else it answers a discarded value, as the library's own parse does for any
// text that is not JSON. Both bounds are kept within the one pass of the parse: time stays linear in the
// text whatever its shape.
nlohmann::json parseJson(std::string_view json, bool allowExceptions = true);

class JsonTarget {
 public:
  using Output = std::string;
  using Source = std::string_view;

  class ReadTarget : public __SerializeInternal::ReadTarget {
   public:
    // Loads the JSON text and pushes the root frame named rootName; false (nothing pushed) when the text is
    // not exactly one JSON value.
    virtual bool readFrom(std::string_view json, std::string_view rootName) = 0;
  };

  class WriteTarget : public __SerializeInternal::WriteTarget {
   public:
    // The document as compact JSON text, members in insertion order.
    virtual std::string writeTo() = 0;
  };

  // New targets; the caller owns them.
  static ReadTarget* createRead();
  static WriteTarget* createWrite();
  // The family's null output: the text "null".
  static std::string createNull();
};

class JsonSerializerReadTarget final : public JsonTarget::ReadTarget {
 public:
  struct JsonNodeInfo {
    std::string segment;
    const rapidjson::Value* value;
  };

  JsonSerializerReadTarget() = default;

  bool readFrom(std::string_view json, std::string_view rootName) override;

  __SerializeInternal::SerializerType getSerializerType() const override {
    return __SerializeInternal::SerializerTypeJson;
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
  // The first member of that name wins.
  bool getDictItem(std::string_view key) override;
  // Every member in document order, duplicates included. A member whose read throws is skipped and the
  // iteration goes on.
  void iterateDictItems(const std::function<void(std::string_view key)>& fn) override;
  bool isNull() override;
  bool isBinary() override;
  std::shared_ptr<UvBuffer> getBinary() override;

 private:
  const rapidjson::Value& current_() const;

  rapidjson::Document doc_;
  std::vector<JsonNodeInfo> frames_;
  std::vector<std::unique_ptr<__SerializeInternal::NodeCache>> caches_;
};

class JsonSerializerWriteTarget final : public JsonTarget::WriteTarget {
 public:
  JsonSerializerWriteTarget() = default;

  std::string writeTo() override;

  __SerializeInternal::SerializerType getSerializerType() const override {
    return __SerializeInternal::SerializerTypeJson;
  }
  void setBool(bool value) override;
  // NaN and infinity have no JSON form; they are written as null.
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
  // Member names are kept by reference: the key must stay valid until writeTo has run.
  void insertToDict(std::string_view key) override;

 private:
  rapidjson::Value& current_();

  // The document itself is the root value; values under construction sit on the stack until their parent
  // takes them.
  rapidjson::Document doc_;
  std::vector<rapidjson::Value> stack_;
};

}  // namespace Tavrin
