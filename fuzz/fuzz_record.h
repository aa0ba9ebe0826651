#pragma once

// Builds protobuf records from fuzz bytes through reflection, so one generator covers every request the
// host can send, and keeps generated or parsed records away from the machine outside the fuzz run: a path
// lands in the run's temporary directory, a URL points at a closed port on 127.0.0.1.
#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace wevra::fuzz {

// A port on 127.0.0.1 that was free a moment ago; the socket is closed, so connections are refused.
inline uint16_t closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  uint16_t port = 9;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

// The web routes (the contact relation list, the reaction mark-read) go to the web API host, which an
// instance reads from the environment when it is made: pointed at a closed port, they never start a
// name lookup, which would wait on the network and leave the resolver's buffers in flight at a leak check.
inline void keepWebRoutesLocal(uint16_t port) {
  ::setenv("WEVRA_WEB_API_HOST", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
}

struct Confinement {
  std::string dir;       // every path-like value is placed under it
  std::string deadBase;  // "http://127.0.0.1:<port>/", nothing listens there
};

namespace detail {

inline std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

inline bool namesPath(const std::string& name) {
  const std::string n = lower(name);
  return n.find("path") != std::string::npos || n.find("dir") != std::string::npos;
}

inline bool namesUrl(const std::string& name) {
  const std::string n = lower(name);
  return n.find("url") != std::string::npos || n.find("uri") != std::string::npos;
}

// Keeps the text's bytes but no separator, so it stays one name inside the confinement directory.
inline std::string flatten(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool bad = c == '/' || c == '\0' || c == '\\';
    out.push_back(bad ? '_' : c);
  }
  return out == "." || out == ".." ? "_" : out;
}

inline std::string hexOf(const std::string& text) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// The value a string field may carry in a fuzz run; unchanged when harmless.
inline std::string confined(const google::protobuf::FieldDescriptor* field, const std::string& value,
                            const Confinement& box) {
  if (value.empty()) {
    return value;
  }
  if (namesUrl(field->name()) || value.find("://") != std::string::npos) {
    return box.deadBase + hexOf(value.substr(0, 32));
  }
  if (namesPath(field->name())) {
    return box.dir + "/" + flatten(value.substr(0, 64));
  }
  return value;
}

}  // namespace detail

// Rewrites every string that could reach the file system or the network; true when anything changed.
inline bool confine(google::protobuf::Message& message, const Confinement& box) {
  using google::protobuf::FieldDescriptor;
  const auto* descriptor = message.GetDescriptor();
  const auto* reflection = message.GetReflection();
  bool changed = false;
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
      if (field->is_repeated()) {
        for (int k = 0; k < reflection->FieldSize(message, field); ++k) {
          const std::string value = reflection->GetRepeatedString(message, field, k);
          const std::string fixed = detail::confined(field, value, box);
          if (fixed != value) {
            reflection->SetRepeatedString(&message, field, k, fixed);
            changed = true;
          }
        }
      } else if (reflection->HasField(message, field) || !field->has_presence()) {
        const std::string value = reflection->GetString(message, field);
        const std::string fixed = detail::confined(field, value, box);
        if (fixed != value) {
          reflection->SetString(&message, field, fixed);
          changed = true;
        }
      }
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        for (int k = 0; k < reflection->FieldSize(message, field); ++k) {
          changed |= confine(*reflection->MutableRepeatedMessage(&message, field, k), box);
        }
      } else if (reflection->HasField(message, field)) {
        changed |= confine(*reflection->MutableMessage(&message, field), box);
      }
    }
  }
  // Unknown fields are dropped: they can hide a member that a newer schema would read.
  if (!message.GetReflection()->GetUnknownFields(message).empty()) {
    message.GetReflection()->MutableUnknownFields(&message)->Clear();
    changed = true;
  }
  return changed;
}

// Fills `message` from the bytes: each member set or left alone, scalars over their whole range, open
// enums with unknown numbers too, nested records down to a small depth.
inline void fill(google::protobuf::Message& message, FuzzedDataProvider& data, int depth = 0) {
  using google::protobuf::FieldDescriptor;
  const auto* descriptor = message.GetDescriptor();
  const auto* reflection = message.GetReflection();
  for (int i = 0; i < descriptor->field_count() && data.remaining_bytes() > 0; ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    if (!data.ConsumeBool()) {
      continue;
    }
    const int count = field->is_repeated() ? data.ConsumeIntegralInRange(0, 3) : 1;
    for (int k = 0; k < count; ++k) {
      const bool rep = field->is_repeated();
      switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32: {
          auto v = data.ConsumeIntegral<int32_t>();
          rep ? reflection->AddInt32(&message, field, v) : reflection->SetInt32(&message, field, v);
          break;
        }
        case FieldDescriptor::CPPTYPE_INT64: {
          auto v = data.ConsumeIntegral<int64_t>();
          rep ? reflection->AddInt64(&message, field, v) : reflection->SetInt64(&message, field, v);
          break;
        }
        case FieldDescriptor::CPPTYPE_UINT32: {
          auto v = data.ConsumeIntegral<uint32_t>();
          rep ? reflection->AddUInt32(&message, field, v) : reflection->SetUInt32(&message, field, v);
          break;
        }
        case FieldDescriptor::CPPTYPE_UINT64: {
          auto v = data.ConsumeIntegral<uint64_t>();
          rep ? reflection->AddUInt64(&message, field, v) : reflection->SetUInt64(&message, field, v);
          break;
        }
        case FieldDescriptor::CPPTYPE_DOUBLE: {
          auto v = data.ConsumeFloatingPoint<double>();
          rep ? reflection->AddDouble(&message, field, v) : reflection->SetDouble(&message, field, v);
          break;
        }
        case FieldDescriptor::CPPTYPE_FLOAT: {
          auto v = data.ConsumeFloatingPoint<float>();
          rep ? reflection->AddFloat(&message, field, v) : reflection->SetFloat(&message, field, v);
          break;
        }
        case FieldDescriptor::CPPTYPE_BOOL: {
          bool v = data.ConsumeBool();
          rep ? reflection->AddBool(&message, field, v) : reflection->SetBool(&message, field, v);
          break;
        }
        case FieldDescriptor::CPPTYPE_ENUM: {
          const auto* type = field->enum_type();
          int number = type->value(data.ConsumeIntegralInRange(0, type->value_count() - 1))->number();
          // An open enum keeps numbers it does not know; a host may send one.
          if (field->file()->syntax() == google::protobuf::FileDescriptor::SYNTAX_PROTO3 && data.ConsumeBool() &&
              data.ConsumeBool()) {
            number = data.ConsumeIntegral<int32_t>();
          }
          rep ? reflection->AddEnumValue(&message, field, number) : reflection->SetEnumValue(&message, field, number);
          break;
        }
        case FieldDescriptor::CPPTYPE_STRING: {
          std::string v = data.ConsumeRandomLengthString(64);
          rep ? reflection->AddString(&message, field, std::move(v))
              : reflection->SetString(&message, field, std::move(v));
          break;
        }
        case FieldDescriptor::CPPTYPE_MESSAGE: {
          if (depth >= 4) {
            break;
          }
          auto* child = rep ? reflection->AddMessage(&message, field) : reflection->MutableMessage(&message, field);
          fill(*child, data, depth + 1);
          break;
        }
      }
    }
  }
}

}  // namespace wevra::fuzz
