#include "sdk/net/answer_cost.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

namespace wevra {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// The figures below are those of the protobuf runtime and the C++ library the client is built with; each
// errs on the side of more.
constexpr uint64_t kPointerBytes = sizeof(void*);
constexpr uint64_t kStringObjectBytes = sizeof(std::string);
// Text up to this length lives inside the string object.
constexpr uint64_t kInlineTextBytes = 15;
// A growing array holds up to twice its elements, and while it moves both the old and the new one live.
constexpr uint64_t kGrowthFactor = 3;
// The first array of a list, or the first table of a map, before any element is counted.
constexpr uint64_t kListStartBytes = 128;
// A map's hash table keeps at most 3 entries per 4 slots and doubles: slots per entry, growth included.
constexpr uint64_t kMapSlotBytes = 4 * kPointerBytes;
constexpr uint64_t kUnknownFieldBytes = sizeof(google::protobuf::UnknownField);
constexpr uint64_t kUnknownSetBytes = sizeof(google::protobuf::UnknownFieldSet);

constexpr uint32_t kWireVarint = 0;
constexpr uint32_t kWireFixed64 = 1;
constexpr uint32_t kWireLengthDelimited = 2;
constexpr uint32_t kWireStartGroup = 3;
constexpr uint32_t kWireEndGroup = 4;
constexpr uint32_t kWireFixed32 = 5;
constexpr int kMaxVarintBytes = 10;
constexpr int kMaxTagBytes = 5;

std::atomic<bool> readFaultForTesting{false};

// What the allocator takes for a request of `bytes`: its chunk header, rounded to its alignment, and never
// less than its smallest chunk.
constexpr uint64_t heapBytes(uint64_t bytes) { return std::max<uint64_t>(32, (bytes + 8 + 15) & ~uint64_t{15}); }

// The text buffer of a string of `length` bytes; a string that leaves its inline buffer at least doubles
// the inline capacity.
constexpr uint64_t textHeapBytes(uint64_t length) {
  return length <= kInlineTextBytes ? 0 : heapBytes(std::max(length, 2 * kInlineTextBytes) + 1);
}

// A string field of its own: the string object is allocated apart from the record.
constexpr uint64_t stringBytes(uint64_t length) { return heapBytes(kStringObjectBytes) + textHeapBytes(length); }

bool readVarint(const uint8_t*& p, const uint8_t* end, int maxBytes, uint64_t& value) {
  uint64_t result = 0;
  for (int i = 0; i < maxBytes; ++i) {
    if (p == end) {
      return false;
    }
    const uint8_t byte = *p++;
    result |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) {
      value = result;
      return true;
    }
  }
  return false;
}

// The wire type a scalar field is written with unpacked; kWireLengthDelimited for everything else.
uint32_t scalarWireType(FieldDescriptor::Type type) {
  switch (type) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return kWireFixed64;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return kWireFixed32;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
    case FieldDescriptor::TYPE_GROUP:
      return kWireLengthDelimited;
    default:
      return kWireVarint;
  }
}

// The in-record size of a scalar, as a list element or a map key or value.
uint64_t scalarBytes(FieldDescriptor::CppType type) {
  switch (type) {
    case FieldDescriptor::CPPTYPE_BOOL:
      return 1;
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_UINT32:
    case FieldDescriptor::CPPTYPE_FLOAT:
    case FieldDescriptor::CPPTYPE_ENUM:
      return 4;
    default:
      return 8;
  }
}

// A closed enum keeps a number it does not declare among the unknown fields.
bool declaredEnumValue(const FieldDescriptor& field, uint64_t value) {
  return field.enum_type()->FindValueByNumber(static_cast<int32_t>(static_cast<uint32_t>(value))) != nullptr;
}

class CostWalk {
 public:
  explicit CostWalk(uint64_t limitBytes)
      : limit_(limitBytes),
        // One level beyond the parser's own limit: deeper input fails the parse as well, and whatever the
        // parser reads before it fails has been counted.
        maxDepth_(static_cast<size_t>(google::protobuf::io::CodedInputStream::GetDefaultRecursionLimit()) + 1) {}

  WireCost run(const Descriptor& root, const uint8_t* begin, const uint8_t* end) {
    stack_.reserve(maxDepth_ + 1);
    stack_.push_back(Frame{&root, end});
    const uint8_t* p = begin;
    while (true) {
      Frame& frame = stack_.back();
      if (p == frame.end) {
        // A group ends at its end tag only.
        if (frame.endTag != 0) {
          malformed_();
          return done_;
        }
        if (stack_.size() == 1) {
          return WireCost{WireCost::Verdict::kFits, bytes_};
        }
        stack_.pop_back();
        continue;
      }
      uint64_t tagValue = 0;
      if (!readVarint(p, frame.end, kMaxTagBytes, tagValue)) {
        malformed_();
        return done_;
      }
      const auto tag = static_cast<uint32_t>(tagValue);
      const uint32_t wireType = tag & 7;
      const uint32_t number = tag >> 3;
      if (wireType == kWireEndGroup) {
        if (tag != frame.endTag) {
          malformed_();
          return done_;
        }
        stack_.pop_back();
        continue;
      }
      if (number == 0 || wireType > kWireFixed32) {
        malformed_();
        return done_;
      }
      if (!field_(frame, number, wireType, p)) {
        return done_;
      }
    }
  }

 private:
  struct Frame {
    const Descriptor* type = nullptr;  // none inside an unknown group, whose fields are all unknown
    const uint8_t* end = nullptr;      // a group: its enclosing record's end, which it must close before
    uint32_t endTag = 0;               // a group's closing tag; 0 for a length-delimited record
    bool mapEntry = false;             // the key and value live in the map's node
    bool unknownSetMade = false;       // the record's unknown-field set exists already
    uint32_t lastNumber = 0;           // of the field read last: a list or map continues or starts
    const FieldDescriptor* lastField = nullptr;
  };

  // Reads one field whose tag was read; false when the walk ends (done_ holds how).
  bool field_(Frame& frame, uint32_t number, uint32_t wireType, const uint8_t*& p) {
    const FieldDescriptor* field = nullptr;
    if (frame.type != nullptr) {
      field = number == frame.lastNumber ? frame.lastField : frame.type->FindFieldByNumber(static_cast<int>(number));
    }
    const bool continues = number == frame.lastNumber;
    frame.lastNumber = number;
    frame.lastField = field;
    if (field != nullptr && field->is_repeated() && !continues && !charge_(kListStartBytes)) {
      return false;
    }
    if (field == nullptr) {
      return unknown_(frame, number, wireType, p);
    }
    if (field->is_map()) {
      return wireType == kWireLengthDelimited ? mapEntry_(frame, *field, p) : unknown_(frame, number, wireType, p);
    }
    switch (field->type()) {
      case FieldDescriptor::TYPE_MESSAGE:
        if (wireType != kWireLengthDelimited) {
          return unknown_(frame, number, wireType, p);
        }
        return record_(frame, *field, p);
      case FieldDescriptor::TYPE_GROUP:
        if (wireType != kWireStartGroup) {
          return unknown_(frame, number, wireType, p);
        }
        return group_(frame, field->message_type(), number, objectBytes_(field->message_type()), field->is_repeated());
      case FieldDescriptor::TYPE_STRING:
      case FieldDescriptor::TYPE_BYTES: {
        if (wireType != kWireLengthDelimited) {
          return unknown_(frame, number, wireType, p);
        }
        uint64_t length = 0;
        if (!length_(frame, p, length)) {
          return false;
        }
        p += length;
        // A map entry's strings are parsed aside and copied into the node: twice the text, no object.
        const uint64_t cost = frame.mapEntry ? 2 * textHeapBytes(length)
                                             : stringBytes(length) + (field->is_repeated() ? slotBytes_() : 0);
        return charge_(cost);
      }
      default:
        break;
    }
    if (wireType == scalarWireType(field->type())) {
      return scalar_(frame, *field, wireType, p);
    }
    if (wireType == kWireLengthDelimited && field->is_repeated()) {
      return packed_(frame, *field, p);
    }
    return unknown_(frame, number, wireType, p);
  }

  bool record_(Frame& frame, const FieldDescriptor& field, const uint8_t*& p) {
    uint64_t length = 0;
    if (!length_(frame, p, length)) {
      return false;
    }
    // A map entry's value record lives in the node, which is counted with the entry.
    const uint64_t cost =
        frame.mapEntry ? 0 : heapBytes(objectBytes_(field.message_type())) + (field.is_repeated() ? slotBytes_() : 0);
    if (!charge_(cost)) {
      return false;
    }
    return push_(Frame{field.message_type(), p + length});
  }

  bool group_(Frame& frame, const Descriptor* type, uint32_t number, uint64_t objectBytes, bool listed) {
    if (!charge_(heapBytes(objectBytes) + (listed ? slotBytes_() : 0))) {
      return false;
    }
    Frame group{type, frame.end, number * 8 + kWireEndGroup};
    group.unknownSetMade = type == nullptr;
    return push_(group);
  }

  bool mapEntry_(Frame& frame, const FieldDescriptor& field, const uint8_t*& p) {
    uint64_t length = 0;
    if (!length_(frame, p, length)) {
      return false;
    }
    const Descriptor* entry = field.message_type();
    const FieldDescriptor* key = entry->map_key();
    const FieldDescriptor* value = entry->map_value();
    auto inNode = [this](const FieldDescriptor& part) {
      switch (part.cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING:
          return kStringObjectBytes;
        case FieldDescriptor::CPPTYPE_MESSAGE:
          return objectBytes_(part.message_type());
        default:
          return kPointerBytes;
      }
    };
    // The node holds the key, the value and the link to the next node, each aligned.
    uint64_t cost = heapBytes(inNode(*key) + inNode(*value) + 2 * kPointerBytes) + kMapSlotBytes;
    // A closed enum value the entry does not declare sends the whole entry to the unknown fields.
    if (value->cpp_type() == FieldDescriptor::CPPTYPE_ENUM) {
      cost += unknownStart_(frame) + kGrowthFactor * kUnknownFieldBytes + stringBytes(length);
    }
    if (!charge_(cost)) {
      return false;
    }
    Frame node{entry, p + length};
    node.mapEntry = true;
    return push_(node);
  }

  bool scalar_(Frame& frame, const FieldDescriptor& field, uint32_t wireType, const uint8_t*& p) {
    uint64_t value = 0;
    if (!skipScalar_(frame, wireType, p, value)) {
      return false;
    }
    if (field.cpp_type() == FieldDescriptor::CPPTYPE_ENUM && !declaredEnumValue(field, value)) {
      return charge_(unknownStart_(frame) + kGrowthFactor * kUnknownFieldBytes);
    }
    return charge_(field.is_repeated() ? kGrowthFactor * scalarBytes(field.cpp_type()) : 0);
  }

  bool packed_(Frame& frame, const FieldDescriptor& field, const uint8_t*& p) {
    uint64_t length = 0;
    if (!length_(frame, p, length)) {
      return false;
    }
    const uint8_t* end = p + length;
    const uint32_t wireType = scalarWireType(field.type());
    const uint64_t elementBytes = kGrowthFactor * scalarBytes(field.cpp_type());
    if (wireType != kWireVarint) {
      const uint64_t width = wireType == kWireFixed64 ? 8 : 4;
      if (length % width != 0) {
        return malformed_();
      }
      p = end;
      return charge_(length / width * elementBytes);
    }
    const bool isEnum = field.cpp_type() == FieldDescriptor::CPPTYPE_ENUM;
    uint64_t cost = 0;
    while (p != end) {
      uint64_t value = 0;
      if (!readVarint(p, end, kMaxVarintBytes, value)) {
        return malformed_();
      }
      cost += isEnum && !declaredEnumValue(field, value) ? unknownStart_(frame) + kGrowthFactor * kUnknownFieldBytes
                                                         : elementBytes;
    }
    return charge_(cost);
  }

  bool unknown_(Frame& frame, uint32_t number, uint32_t wireType, const uint8_t*& p) {
    if (!charge_(unknownStart_(frame) + kGrowthFactor * kUnknownFieldBytes)) {
      return false;
    }
    switch (wireType) {
      case kWireLengthDelimited: {
        uint64_t length = 0;
        if (!length_(frame, p, length)) {
          return false;
        }
        p += length;
        return charge_(stringBytes(length));
      }
      case kWireStartGroup:
        return group_(frame, nullptr, number, kUnknownSetBytes, false);
      default: {
        uint64_t value = 0;
        return skipScalar_(frame, wireType, p, value);
      }
    }
  }

  // The unknown-field set of a record is made with its first unknown field.
  uint64_t unknownStart_(Frame& frame) {
    if (frame.unknownSetMade) {
      return 0;
    }
    frame.unknownSetMade = true;
    return heapBytes(kUnknownSetBytes + kPointerBytes);
  }

  bool skipScalar_(const Frame& frame, uint32_t wireType, const uint8_t*& p, uint64_t& value) {
    if (wireType == kWireVarint) {
      return readVarint(p, frame.end, kMaxVarintBytes, value) || malformed_();
    }
    const size_t width = wireType == kWireFixed64 ? 8 : 4;
    if (static_cast<size_t>(frame.end - p) < width) {
      return malformed_();
    }
    p += width;
    return true;
  }

  // The length of a length-delimited field, which must end within its record.
  bool length_(const Frame& frame, const uint8_t*& p, uint64_t& length) {
    if (!readVarint(p, frame.end, kMaxVarintBytes, length) || length > static_cast<uint64_t>(frame.end - p)) {
      return malformed_();
    }
    return true;
  }

  bool push_(const Frame& frame) {
    // The stack never passes its reserved size: nesting allocates nothing.
    if (stack_.size() > maxDepth_) {
      return malformed_();
    }
    stack_.push_back(frame);
    return true;
  }

  // A list's slot per element: its pointer, growth included.
  static constexpr uint64_t slotBytes_() { return kGrowthFactor * kPointerBytes; }

  // The size of a record object of `type`, from its default instance.
  uint64_t objectBytes_(const Descriptor* type) {
    auto it = objectBytes_cache_.find(type);
    if (it != objectBytes_cache_.end()) {
      return it->second;
    }
    const google::protobuf::Message* prototype =
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
    // A record of no compiled type: a generous figure per field.
    const uint64_t bytes = prototype != nullptr ? static_cast<uint64_t>(prototype->SpaceUsedLong())
                                                : 64 + 32 * static_cast<uint64_t>(type->field_count());
    objectBytes_cache_.emplace(type, bytes);
    return bytes;
  }

  bool charge_(uint64_t bytes) {
    bytes_ += bytes;
    if (bytes_ > limit_) {
      done_ = WireCost{WireCost::Verdict::kTooCostly, bytes_};
      return false;
    }
    return true;
  }

  // Always false: the walk ends, as the parse would.
  bool malformed_() {
    done_ = WireCost{WireCost::Verdict::kMalformed, bytes_};
    return false;
  }

  const uint64_t limit_;
  const size_t maxDepth_;
  uint64_t bytes_ = 0;
  WireCost done_;
  std::vector<Frame> stack_;
  // One entry per record type met, so bounded by the schema.
  std::unordered_map<const Descriptor*, uint64_t> objectBytes_cache_;
};

}  // namespace

WireCost estimateParseCost(const Descriptor& type, std::string_view wire, uint64_t limitBytes) {
  const auto* begin = reinterpret_cast<const uint8_t*>(wire.data());
  return CostWalk(limitBytes).run(type, begin, begin + wire.size());
}

void setReadFaultForTesting(bool on) { readFaultForTesting.store(on); }

AnswerRead readAnswer(std::string_view wire, google::protobuf::Message& record, bool checkRequired) {
  if (readFaultForTesting.load(std::memory_order_relaxed)) {
    throw std::bad_alloc();
  }
  // The parser takes no more in one piece.
  if (wire.size() > static_cast<size_t>(INT_MAX)) {
    return AnswerRead::kUnreadable;
  }
  const WireCost cost = estimateParseCost(*record.GetDescriptor(), wire, kMaxAnswerReadCost.limitFor(wire.size()));
  if (cost.verdict == WireCost::Verdict::kTooCostly) {
    return AnswerRead::kTooCostly;
  }
  if (cost.verdict == WireCost::Verdict::kMalformed) {
    return AnswerRead::kUnreadable;
  }
  const int size = static_cast<int>(wire.size());
  const bool parsed =
      checkRequired ? record.ParseFromArray(wire.data(), size) : record.ParsePartialFromArray(wire.data(), size);
  return parsed ? AnswerRead::kParsed : AnswerRead::kUnreadable;
}

}  // namespace wevra
