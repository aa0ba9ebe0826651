#include "tools/demo_user.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "tools/demo_output.h"

namespace wevra::demo {

namespace {

// What one slot's callback received. Never destroyed: the library's exit handler releases instances after
// the process's static objects are gone, and a notification may still arrive while it does.
struct Inbox {
  std::mutex mutex;  // guards the members below
  std::condition_variable arrived;
  std::vector<nlohmann::json> notes;
  bool printJson = false;
  std::string name;
};

Inbox& inboxOf(int slot) {
  static auto* boxes = new std::array<Inbox, DemoUser::kSlots>;
  return (*boxes)[static_cast<size_t>(slot)];
}

// Runs on the instance's callback thread. It keeps the thread only as long as parsing takes: every later
// notification of the instance waits behind it.
template <int Slot>
void onNotify(uint64_t size, void* data) {
  auto* bytes = static_cast<uint8_t*>(data);
  const std::optional<std::string> text = DemoLibrary::notifyJsonText(bytes, size);
  delete[] bytes;  // the host owns every buffer it is handed, allocated with new[]
  Inbox& box = inboxOf(Slot);
  nlohmann::json note = text ? nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false) : nlohmann::json();
  std::lock_guard lock(box.mutex);
  if (box.printJson) {
    sayRaw("notify (" + box.name +
           "): " + text.value_or("(unparsable notification of " + std::to_string(size) + " bytes)"));
  }
  box.notes.push_back(note.is_discarded() ? nlohmann::json() : std::move(note));
  box.arrived.notify_all();
}

constexpr std::array<HostCallback, DemoUser::kSlots> kCallbacks = {&onNotify<0>, &onNotify<1>, &onNotify<2>,
                                                                   &onNotify<3>};

// The payload of an answer or an event; the library always sends one, an empty one reads as absent.
const nlohmann::json* respOf(const nlohmann::json& part) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  const auto resp = part.find("resp");
  return resp == part.end() ? &kEmpty : &*resp;
}

// The kind and payload of a notification that is an event, else null.
const nlohmann::json* eventResp(const nlohmann::json& note, std::string* type) {
  if (!note.is_object() || note.value("type", "") != "event") return nullptr;
  const auto data = note.find("eventData");
  if (data == note.end()) return nullptr;
  *type = data->value("type", "");
  return respOf(*data);
}

const nlohmann::json* answerResp(const nlohmann::json& note, int32_t reqId) {
  if (!note.is_object() || note.value("type", "") != "callback") return nullptr;
  const auto data = note.find("callbackData");
  if (data == note.end() || data->value("reqId", 0) != reqId) return nullptr;
  return respOf(*data);
}

// Waits until `pick` finds a payload among the notes from `from` on; `pick` may name its event kind.
std::optional<DemoUser::Found> waitInInbox(
    Inbox& box, size_t from, const std::function<const nlohmann::json*(const nlohmann::json&, std::string*)>& pick,
    std::chrono::milliseconds limit) {
  std::optional<DemoUser::Found> found;
  size_t next = from;
  std::unique_lock lock(box.mutex);
  box.arrived.wait_for(lock, limit, [&] {
    for (; next < box.notes.size(); ++next) {
      std::string type;
      if (const nlohmann::json* resp = pick(box.notes[next], &type)) {
        found = DemoUser::Found{next, type, *resp};
        return true;
      }
    }
    return false;
  });
  return found;
}

bool anyFileOpenUnder(const std::filesystem::path& dir) {
  std::error_code ec;
  const std::string prefix = std::filesystem::weakly_canonical(dir, ec).string() + "/";
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::filesystem::path target = std::filesystem::read_symlink(fd.path(), ec);
    if (!ec && target.string().rfind(prefix, 0) == 0) return true;
  }
  return false;
}

}  // namespace

DemoUser::DemoUser(const DemoLibrary& library, int slot, Options options)
    : library_(library), slot_(slot), options_(std::move(options)) {
  Inbox& box = inboxOf(slot_);
  std::lock_guard lock(box.mutex);
  box.notes.clear();
  box.printJson = options_.printJson;
  box.name = name();
}

nlohmann::json DemoUser::option_() const {
  return {{"appId", 1},
          {"userId", options_.userId},
          {"useToken", true},
          {"token", options_.token},
          {"localPath", options_.root},
          {"apiUrl", "http://" + options_.server + "/api"},
          {"quorlaneUrl", "ws://" + options_.server + "/ws"},
          // The frame ids under which the IM server sends its answers and pushes.
          {"imServiceId", 1},
          {"imMethodId", 1},
          // Groups count toward the unread total and show in the list whatever their creation type.
          {"showAllGroup", true}};
}

bool DemoUser::start() {
  handle_ = library_.getHandle({{"needPreInit", true}, {"imOption", option_()}});
  if (handle_ <= 0) return false;
  return library_.init(handle_, option_(), kCallbacks[static_cast<size_t>(slot_)]) == handle_;
}

int32_t DemoUser::call(const std::string& type, const nlohmann::json& data) {
  const int32_t reqId = nextReqId_++;
  const nlohmann::json imCall = {{"type", type}, {"reqId", reqId}, {"context", handle_}, {"data", data}};
  return library_.call(imCall) ? reqId : -1;
}

void DemoUser::release() { library_.call({{"type", "releaseImSdkContext"}, {"context", handle_}}); }

size_t DemoUser::mark() const {
  Inbox& box = inboxOf(slot_);
  std::lock_guard lock(box.mutex);
  return box.notes.size();
}

std::optional<DemoUser::Found> DemoUser::waitForEvent(size_t from, const std::vector<std::string>& types,
                                                      const Match& match, std::chrono::milliseconds limit) const {
  return waitInInbox(
      inboxOf(slot_), from,
      [&](const nlohmann::json& note, std::string* type) -> const nlohmann::json* {
        const nlohmann::json* resp = eventResp(note, type);
        if (resp == nullptr || std::find(types.begin(), types.end(), *type) == types.end()) return nullptr;
        return !match || match(*resp) ? resp : nullptr;
      },
      limit);
}

std::vector<nlohmann::json> DemoUser::eventsOf(const std::string& type) const {
  Inbox& box = inboxOf(slot_);
  std::lock_guard lock(box.mutex);
  std::vector<nlohmann::json> out;
  for (const nlohmann::json& note : box.notes) {
    std::string kind;
    const nlohmann::json* resp = eventResp(note, &kind);
    if (resp != nullptr && kind == type) out.push_back(*resp);
  }
  return out;
}

std::optional<nlohmann::json> DemoUser::waitForAnswer(int32_t reqId, std::chrono::milliseconds limit) const {
  auto found = waitInInbox(
      inboxOf(slot_), 0, [&](const nlohmann::json& note, std::string*) { return answerResp(note, reqId); }, limit);
  if (!found) return std::nullopt;
  return std::move(found->resp);
}

bool DemoUser::waitUntilClosed(std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (anyFileOpenUnder(options_.root)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace wevra::demo
