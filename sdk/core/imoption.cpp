#include "sdk/core/imoption.h"

#include <google/protobuf/text_format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <utility>

#include "sdk/utils/safe_method.h"

namespace wevra {
namespace {

void fillTable(const google::protobuf::Map<std::string, ImBiz::NotFloatHintType>& source, ImOption::IntListMap& table) {
  for (const auto& [key, value] : source) {
    // Two keys may parse to one number ("1", "01"); the first one met stays.
    table.emplace(safe_stoi(key), std::vector<int32_t>(value.types().begin(), value.types().end()));
  }
}

// Header and query names that carry credentials; matched case-insensitively as parts of the name.
constexpr std::array<std::string_view, 12> kSecretNameParts = {
    "token", "cookie", "auth", "session", "secret", "passw", "ticket", "sign", "credential", "key", "sid", "csrf",
};

bool namesSecret(const std::string& name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::any_of(kSecretNameParts.begin(), kSecretNameParts.end(),
                     [&](std::string_view part) { return lower.find(part) != std::string::npos; });
}

void redactMap(google::protobuf::Map<std::string, std::string>& map) {
  for (auto& [name, value] : map) {
    if (namesSecret(name)) {
      value = "***";
    }
  }
}

}  // namespace

ImOption::ImOption(const ImBiz::ImOption& record) {
  auto data = std::make_shared<Data>();
  data->record = record;

  for (const std::string& text : record.inboxtype()) {
    data->inboxTypes.push_back(safe_stoi(text));
  }
  if (data->inboxTypes.empty()) {
    data->inboxTypes.push_back(0);
  }
  data->headers.insert(record.headersmap().begin(), record.headersmap().end());
  data->queries.insert(record.querymap().begin(), record.querymap().end());
  if (record.has_notfloathintconfig() && record.notfloathintconfig().enable()) {
    fillTable(record.notfloathintconfig().not_float_messages(), data->notFloat);
    fillTable(record.notfloathintconfig().not_hint_messages(), data->notHint);
  }
  data->displayGroups.assign(record.displaygroup().begin(), record.displaygroup().end());
  data->undisplayGroups.assign(record.undisplaygroup().begin(), record.undisplaygroup().end());

  data_.store(std::move(data), std::memory_order_release);
}

// The snapshot is immutable, so a copy shares it instead of copying the record.
ImOption::ImOption(const ImOption& other) { data_.store(other.d(), std::memory_order_release); }

ImOption& ImOption::operator=(const ImOption& other) {
  if (this != &other) {
    auto incoming = other.d();
    std::lock_guard lock(writeLock_);
    data_.store(std::move(incoming), std::memory_order_release);
  }
  return *this;
}

template <class Edit>
void ImOption::edit_(Edit&& edit) {
  std::lock_guard lock(writeLock_);
  auto next = std::make_shared<Data>(*d());
  edit(next->record);
  data_.store(std::move(next), std::memory_order_release);
}

void ImOption::setToken(std::string token) {
  edit_([&](ImBiz::ImOption& record) { record.set_token(std::move(token)); });
}

void ImOption::setCookie(std::string cookie) {
  edit_([&](ImBiz::ImOption& record) { record.set_cookies(std::move(cookie)); });
}

void ImOption::setSession(std::string session) {
  edit_([&](ImBiz::ImOption& record) { record.set_sessionid(std::move(session)); });
}

std::string ImOption::redactedText(const ImBiz::ImOption& record) {
  ImBiz::ImOption copy(record);
  copy.clear_token();
  copy.clear_cookies();
  copy.clear_sessionid();
  redactMap(*copy.mutable_headersmap());
  redactMap(*copy.mutable_querymap());
  std::string text;
  google::protobuf::TextFormat::PrintToString(copy, &text);
  return text;
}

}  // namespace wevra
