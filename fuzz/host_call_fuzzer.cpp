// The host boundary: getHandle, init and call fed arbitrary bytes and generated, well-formed records of
// every call type, against one instance whose stores live in a temporary directory and whose server
// addresses lead nowhere. A record that parses is confined first (see fuzz_record.h), so no run touches
// files or hosts outside its own.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_record.h"
#include "imbiz.pb.h"
#include "tests/support/thread_count.h"

extern "C" {
int32_t getHandle(const uint8_t* buf, int32_t len);
int32_t init(int32_t handle, const uint8_t* buf, int32_t len, void (*callback)(uint64_t size, void* data));
void call(const uint8_t* buf, int32_t len);
}

namespace {

using wevra::fuzz::Confinement;

std::atomic<uint64_t> g_notifications{0};
// The two events that end an instance's start-up: its message stores and first pull (data-init), and its
// contact store (the first contact list).
std::atomic<uint64_t> g_dataInits{0};
std::atomic<uint64_t> g_contactLists{0};

// The host's side of the ownership rule: the library hands over a new[] buffer.
void onNotification(uint64_t size, void* data) {
  auto* bytes = static_cast<uint8_t*>(data);
  if (size > 0 && bytes == nullptr) {
    std::abort();  // a size without bytes would make every host read out of bounds
  }
  ImBiz::ImSDKNotify record;
  if (record.ParseFromArray(bytes, static_cast<int>(size)) && record.has_eventdata()) {
    if (record.eventdata().type() == ImBiz::onDataInit) g_dataInits.fetch_add(1, std::memory_order_relaxed);
    if (record.eventdata().type() == ImBiz::onContactsUpdate) g_contactLists.fetch_add(1, std::memory_order_relaxed);
  }
  delete[] bytes;
  g_notifications.fetch_add(1, std::memory_order_relaxed);
}

// A new instance opens its stores on threads of its own, a key derivation each; a leak scan after an input
// that ran meanwhile counts the start-up's objects in flight as leaked. Inputs begin once it is over (a
// while at most).
void waitForStartUp(uint64_t dataInitsBefore, uint64_t contactListsBefore) {
  for (int i = 0; i < 20000; ++i) {
    if (g_dataInits.load() > dataInitsBefore && g_contactLists.load() > contactListsBefore) return;
    usleep(1000);
  }
}

struct Instance {
  Confinement box;
  ImBiz::ImOption option;
  int32_t handle = -1;
};

ImBiz::ImOption baseOption(const Confinement& box) {
  ImBiz::ImOption option;
  option.set_userid("10001");
  option.set_localpath(box.dir);
  option.set_apiurl(box.deadBase);
  option.set_quorlaneurl("ws://" + box.deadBase.substr(7) + "ws");
  option.set_imserviceid(5);
  option.set_immethodid(6);
  return option;
}

template <class Record>
std::vector<uint8_t> bytesOf(const Record& record) {
  std::string text;
  record.SerializePartialToString(&text);
  return {text.begin(), text.end()};
}

int32_t makeInstance(const ImBiz::ImOption& option, bool needPreInit) {
  ImBiz::GetCtxHandleReq req;
  req.set_needpreinit(needPreInit);
  *req.mutable_imoption() = option;
  const auto bytes = bytesOf(req);
  return getHandle(bytes.data(), static_cast<int32_t>(bytes.size()));
}

void releaseInstance(int32_t handle) {
  ImBiz::ImCall req;
  req.set_type(ImBiz::releaseImSdkContext);
  req.set_context(handle);
  const auto bytes = bytesOf(req);
  call(bytes.data(), static_cast<int32_t>(bytes.size()));
}

// A release returns at once and winds the instance down on threads of its own, which open and close
// stores (a key derivation each) under the run's load: made faster than they wind down, instances
// pile up, and at the run's exit the library's bounded wait for them runs out. Before the next
// instance is made, the run waits (a while at most) until about one released instance is left.
void waitForReleases(size_t threadsOfOneInstance) {
  (void)wevra::test::WaitForThreadsAtMost(2 * threadsOfOneInstance, std::chrono::seconds(20));
}

Instance& instance() {
  static size_t threadsWithOneInstance = 0;
  static Instance* self = [] {
    auto* made = new Instance();
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/wevra-fuzz-host-XXXXXX";
    const char* dir = ::mkdtemp(pattern.data());
    if (dir == nullptr) std::abort();
    made->box.dir = dir;
    const uint16_t dead = wevra::fuzz::closedPort();
    made->box.deadBase = "http://127.0.0.1:" + std::to_string(dead) + "/";
    wevra::fuzz::keepWebRoutesLocal(dead);
    made->option = baseOption(made->box);
    return made;
  }();
  // A generated release may have ended the instance: the next input gets a new one.
  if (self->handle <= 0) {
    if (threadsWithOneInstance > 0) waitForReleases(threadsWithOneInstance);
    const uint64_t dataInits = g_dataInits.load();
    const uint64_t contactLists = g_contactLists.load();
    self->handle = makeInstance(self->option, true);
    const auto bytes = bytesOf(self->option);
    if (self->handle <= 0 ||
        init(self->handle, bytes.data(), static_cast<int32_t>(bytes.size()), &onNotification) != self->handle) {
      std::abort();
    }
    waitForStartUp(dataInits, contactLists);
    if (threadsWithOneInstance == 0) threadsWithOneInstance = wevra::test::ThreadCount();
  }
  return *self;
}

// Bytes that parse as `Record` are confined before they go in; the rest go in exactly as they came.
template <class Record>
std::vector<uint8_t> confinedBytes(const std::vector<uint8_t>& raw, const Confinement& box) {
  Record record;
  if (!record.ParseFromArray(raw.data(), static_cast<int>(raw.size())) || !wevra::fuzz::confine(record, box)) {
    return raw;
  }
  return bytesOf(record);
}

// Call types whose data member is not named after them, with the member the dispatch reads.
struct MemberAlias {
  ImBiz::ImSDKCallType type;
  int member;
};
constexpr MemberAlias kMemberAliases[] = {
    {ImBiz::sendCustomMessageAsync, ImBiz::ImCallData::kSendMessageReqFieldNumber},
    {ImBiz::createLocalCustomMessage, ImBiz::ImCallData::kSendMessageReqFieldNumber},
    {ImBiz::modifyMessageLocalExt, ImBiz::ImCallData::kModifyMsgLoaclExtReqFieldNumber},
    {ImBiz::batchModifyMessageLocalExt, ImBiz::ImCallData::kBatchModifyMsgLoaclExtReqFieldNumber},
    {ImBiz::upsertConversationSettingExtInfo, ImBiz::ImCallData::kUpsertConversationSettingExtReqFieldNumber},
};

// The data member the call type reads: from the alias table, else the member named after the type
// ("getMessageListAsync" pairs with "getMessageListReq"), so most generated calls reach their operation.
const google::protobuf::FieldDescriptor* memberFor(int type) {
  for (const MemberAlias& alias : kMemberAliases) {
    if (alias.type == type) {
      return ImBiz::ImCallData::descriptor()->FindFieldByNumber(alias.member);
    }
  }
  const auto* kinds = ImBiz::ImSDKCallType_descriptor();
  const auto* value = kinds->FindValueByNumber(type);
  if (value == nullptr) return nullptr;
  std::string name = wevra::fuzz::detail::lower(value->name());
  if (name.size() > 5 && name.ends_with("async")) name.resize(name.size() - 5);
  const auto* data = ImBiz::ImCallData::descriptor();
  for (int i = 0; i < data->field_count(); ++i) {
    std::string member = wevra::fuzz::detail::lower(data->field(i)->name());
    if (member.ends_with("req")) member.resize(member.size() - 3);
    if (member == name) return data->field(i);
  }
  return nullptr;
}

void generatedCall(FuzzedDataProvider& data, Instance& self) {
  ImBiz::ImCall req;
  const auto* kinds = ImBiz::ImSDKCallType_descriptor();
  const int type = kinds->value(data.ConsumeIntegralInRange(0, kinds->value_count() - 1))->number();
  req.set_type(static_cast<ImBiz::ImSDKCallType>(type));
  req.set_reqid(data.ConsumeIntegral<int32_t>());
  const bool released = type == ImBiz::releaseImSdkContext;
  req.set_context(data.ConsumeIntegralInRange(0, 15) == 0 ? data.ConsumeIntegral<int32_t>() : self.handle);

  const auto* members = ImBiz::ImCallData::descriptor();
  const google::protobuf::FieldDescriptor* member = memberFor(type);
  if (member == nullptr || data.ConsumeIntegralInRange(0, 3) == 0) {
    member = data.ConsumeBool() ? nullptr : members->field(data.ConsumeIntegralInRange(0, members->field_count() - 1));
  }
  if (member != nullptr) {
    auto* record = req.mutable_data()->GetReflection()->MutableMessage(req.mutable_data(), member);
    wevra::fuzz::fill(*record, data);
  }
  wevra::fuzz::confine(req, self.box);
  const auto bytes = bytesOf(req);
  call(bytes.data(), static_cast<int32_t>(bytes.size()));
  if (released && req.context() == self.handle) {
    self.handle = -1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  Instance& self = instance();
  FuzzedDataProvider data(bytes, size);
  switch (data.ConsumeIntegralInRange(0, 5)) {
    case 0: {  // raw bytes as a call; most carry no valid handle and stop at the table
      auto raw = data.ConsumeRemainingBytes<uint8_t>();
      auto fixed = confinedBytes<ImBiz::ImCall>(raw, self.box);
      ImBiz::ImCall parsed;
      const bool releases = parsed.ParseFromArray(fixed.data(), static_cast<int>(fixed.size())) &&
                            parsed.type() == ImBiz::releaseImSdkContext && parsed.context() == self.handle;
      call(fixed.empty() ? nullptr : fixed.data(), static_cast<int32_t>(fixed.size()));
      if (releases) self.handle = -1;
      break;
    }
    case 1: {  // raw bytes as a call, aimed at the live instance
      auto raw = data.ConsumeRemainingBytes<uint8_t>();
      ImBiz::ImCall parsed;
      if (parsed.ParseFromArray(raw.data(), static_cast<int>(raw.size()))) {
        parsed.set_context(self.handle);
        if (parsed.type() == ImBiz::releaseImSdkContext) parsed.set_type(ImBiz::ImSDKCallType_invalid);
        wevra::fuzz::confine(parsed, self.box);
        raw = bytesOf(parsed);
      }
      call(raw.data(), static_cast<int32_t>(raw.size()));
      break;
    }
    case 2: {  // raw bytes as a handle request: an instance that comes of it is released at once
      auto raw = confinedBytes<ImBiz::GetCtxHandleReq>(data.ConsumeRemainingBytes<uint8_t>(), self.box);
      const int32_t handle = getHandle(raw.data(), static_cast<int32_t>(raw.size()));
      if (handle > 0) releaseInstance(handle);
      break;
    }
    case 3: {  // raw bytes as a later init of the live instance (another user is refused)
      const int32_t handle = data.ConsumeBool() ? self.handle : data.ConsumeIntegral<int32_t>();
      auto raw = confinedBytes<ImBiz::ImOption>(data.ConsumeRemainingBytes<uint8_t>(), self.box);
      (void)init(handle, raw.data(), static_cast<int32_t>(raw.size()), &onNotification);
      break;
    }
    default: {  // a few generated calls of any type
      const int calls = data.ConsumeIntegralInRange(1, 4);
      for (int i = 0; i < calls && self.handle > 0; ++i) {
        generatedCall(data, self);
      }
      break;
    }
  }
  return 0;
}
