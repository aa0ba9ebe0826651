// The event bus as the host sees it: one serialized notification per answer or event, on the
// instance's callback thread, in posting order, and nothing before init or after release.
#include "sdk/event/event_bus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "imbiz.pb.h"
#include "sdk/core/core_context.h"
#include "sdk/core/imoption.h"

namespace wevra {
namespace {

// Drives a CoreEventbus through a CoreCtx and checks the notifications that reach a host callback.
// The fixture's tests install Recorder::callback, raise answers or events on the bus or the
// context, and then block in waitFor until enough deliveries have come in from the callback
// thread. The recorder is shared by the whole program, so SetUp clears it before the new context
// exists, and TearDown releases the context before the next test begins. A Delivery keeps the
// thread id and the received byte count beside the parsed notification, because neither can be
// read back from the message afterwards.
struct Delivery {
  std::thread::id thread;
  uint64_t size = 0;
  ImBiz::ImSDKNotify notify;
};

// The host callback is a plain function, so what it receives goes to one recorder per test program.
class Recorder {
 public:
  static Recorder& get() {
    static Recorder recorder;
    return recorder;
  }

  // A static member converts to the plain function pointer that setCallback takes, so the instance
  // is reached through get(). Parsing happens before the lock is taken, which keeps the mutex held
  // only while the shared fields change.
  static void callback(uint64_t size, void* data) {
    auto* bytes = static_cast<uint8_t*>(data);
    Delivery delivery;
    delivery.thread = std::this_thread::get_id();
    delivery.size = size;
    // Parsing copies the content into the message, so the buffer can be freed right after it.
    const bool parsed = delivery.notify.ParseFromArray(bytes, static_cast<int>(size));
    // The host owns the buffer and frees it with the matching array form; ASan checks the pairing.
    delete[] bytes;
    Recorder& self = get();
    std::lock_guard lock(self.mutex_);
    if (parsed) {
      self.deliveries_.push_back(std::move(delivery));
    } else {
      // A buffer that does not parse adds nothing to deliveries_, so a test waiting for it runs
      // into the timeout and then fails on the count.
      ++self.unparsable_;
    }
    self.changed_.notify_all();
  }

  void reset() {
    std::lock_guard lock(mutex_);
    deliveries_.clear();
    unparsable_ = 0;
  }

  // Waits (generously) until `count` deliveries arrived; returns what arrived by then.
  std::vector<Delivery> waitFor(size_t count) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping, so deliveries that came earlier are not missed. A
    // timeout is not reported here: the result is then shorter than `count`, which is why callers
    // assert the size before they index. It can also be longer.
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return deliveries_.size() >= count; });
    return deliveries_;
  }

  std::vector<Delivery> snapshot() {
    std::lock_guard lock(mutex_);
    return deliveries_;
  }

  int unparsable() {
    std::lock_guard lock(mutex_);
    return unparsable_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Delivery> deliveries_;
  int unparsable_ = 0;
};

class EventBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Recorder::get().reset();
    ctx_ = std::make_shared<CoreCtx>(ImOption(ImBiz::ImOption()));
    bus_ = ctx_->resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus);
    ASSERT_NE(bus_, nullptr);
  }

  void TearDown() override {
    // The test's handle on the bus goes before the context that supplied it.
    // NothingArrivesAfterRelease has already released the context by this point, so release() has
    // to accept a second call.
    bus_.reset();
    ctx_->release();
    ctx_.reset();
  }

  std::shared_ptr<CoreCtx> ctx_;
  std::shared_ptr<CoreEventbus> bus_;
};

TEST_F(EventBusTest, AnswersArriveSerializedOnOneCallbackThreadInPostingOrder) {
  ctx_->setCallback(&Recorder::callback);
  constexpr int kAnswers = 50;
  // Raised from two threads in turn, so posting order is known: each waits for the other's post.
  for (int i = 0; i < kAnswers; ++i) {
    // Every answer is posted from a fresh thread that is joined before the next one starts. The
    // join fixes the order 0 to 49 and also keeps the captured references valid.
    std::thread([&, i] {
      bus_->onCommonCallback(i, [i](ImBiz::ImCallbackResp* resp) {
        resp->mutable_deleteconversationresp()->set_convid("conv-" + std::to_string(i));
      });
    }).join();
  }
  auto got = Recorder::get().waitFor(kAnswers);
  ASSERT_EQ(got.size(), static_cast<size_t>(kAnswers));
  for (int i = 0; i < kAnswers; ++i) {
    const auto& notify = got[i].notify;
    EXPECT_EQ(notify.type(), ImBiz::callback);
    EXPECT_EQ(notify.callbackdata().reqid(), i);
    EXPECT_EQ(notify.callbackdata().resp().deleteconversationresp().convid(), "conv-" + std::to_string(i));
    // The size handed to the callback must be exactly the message's length: serializing the parsed
    // copy again would take as many bytes as were received.
    EXPECT_EQ(got[i].size, notify.ByteSizeLong());
    EXPECT_NE(got[i].thread, std::this_thread::get_id());
    // Comparing with the first delivery shows that one thread served all 50, although 50 different
    // threads posted them.
    EXPECT_EQ(got[i].thread, got[0].thread);
  }
  EXPECT_EQ(Recorder::get().unparsable(), 0);
}

TEST_F(EventBusTest, RequestIdsComeBackAsTheHostSentThem) {
  ctx_->setCallback(&Recorder::callback);
  // A negative id, both 32-bit limits and 0, the value an unset number would also read as.
  const std::vector<int64_t> ids = {-1, INT32_MIN, INT32_MAX, 0};
  for (int64_t id : ids) {
    bus_->onCommonCallback(id, nullptr);  // an empty fill still answers, with an empty payload
  }
  auto got = Recorder::get().waitFor(ids.size());
  ASSERT_EQ(got.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(got[i].notify.callbackdata().reqid(), ids[i]);
    EXPECT_TRUE(got[i].notify.callbackdata().has_resp());
    // The answer record is present while none of its alternatives is chosen, so the host can still
    // match the id.
    EXPECT_EQ(got[i].notify.callbackdata().resp().data_case(), ImBiz::ImCallbackResp::DATA_NOT_SET);
  }
}

TEST_F(EventBusTest, NothingRaisedBeforeTheCallbackIsInstalledIsKept) {
  bus_->onCommonCallback(7, nullptr);
  ctx_->reportEvent("early", "{}");
  ctx_->setCallback(&Recorder::callback);
  bus_->onCommonCallback(8, nullptr);
  auto got = Recorder::get().waitFor(1);
  // Deliveries keep posting order, so had answer 7 or the early event been held back, it would
  // have come before answer 8. Waiting for a single delivery is therefore enough.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].notify.callbackdata().reqid(), 8);
}

TEST_F(EventBusTest, NothingArrivesAfterRelease) {
  ctx_->setCallback(&Recorder::callback);
  // Queued behind a slow task, so most of these are still waiting when release clears the pool.
  bus_->postCallback([] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
  for (int i = 0; i < 100; ++i) {
    bus_->onCommonCallback(i, nullptr);
  }
  ctx_->reportCoreTechnicalIndicators(5, KEY_MSG_DB_INIT_STATE, 0, "");
  ctx_->release();
  const size_t afterRelease = Recorder::get().snapshot().size();
  // The loop's 100 answers and the indicator make 101 possible deliveries, so a smaller count
  // shows that release dropped at least one.
  EXPECT_LT(afterRelease, 101u);
  // The test still holds bus_, so these calls reach a living object whose context has been
  // released; they must return without delivering.
  bus_->onCommonCallback(1000, nullptr);
  ctx_->reportEvent("late", "{}");
  ctx_->reportCoreTechnicalIndicators(5, KEY_MSG_DB_INIT_STATE, 0, "");
  // Release joined the callback thread: whatever did not arrive by now never will.
  EXPECT_EQ(Recorder::get().snapshot().size(), afterRelease);
  for (const auto& delivery : Recorder::get().snapshot()) {
    // What did get through before release can only be answers: the indicator and the late event
    // are of another type.
    EXPECT_EQ(delivery.notify.type(), ImBiz::callback);
  }
}

TEST_F(EventBusTest, MonitoringEventGoesOutAtOnceAndTheIndicatorLater) {
  ctx_->setCallback(&Recorder::callback);
  // Reported first but expected second: the indicator is held back for a while, and the event
  // raised after it overtakes it. The wait in waitFor has to outlast that delay.
  ctx_->reportCoreTechnicalIndicators(5, KEY_CONTACT_DB_INIT_STATE, 1, "disk full");
  ctx_->reportEvent("mark_read_abnormal", R"({"status_code":"3"})");
  auto got = Recorder::get().waitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].notify.type(), ImBiz::event);
  EXPECT_EQ(got[0].notify.eventdata().type(), ImBiz::onReportEvent);
  EXPECT_EQ(got[0].notify.eventdata().resp().onreportevent().eventname(), "mark_read_abnormal");
  EXPECT_EQ(got[0].notify.eventdata().resp().onreportevent().params(), R"({"status_code":"3"})");
  EXPECT_EQ(got[1].notify.eventdata().type(), ImBiz::reportCallback);
  const auto& report = got[1].notify.eventdata().resp().reportresp();
  EXPECT_EQ(report.type(), 5);
  EXPECT_EQ(report.key(), "nolva_im_pc_contact_db_init_state");
  EXPECT_EQ(report.status(), 1);
  EXPECT_EQ(report.extra(), "disk full");
}

TEST_F(EventBusTest, DataInitListsTheTimeMeasuresInLabelOrder) {
  // Measures are kept by the bus itself, so unlike notifications they survive being recorded
  // before a callback is installed. Four calls leave two entries: the repeated label keeps "3" and
  // the empty label adds none.
  bus_->onTimeMeasure("sdkInitDBDone", "2");
  bus_->onTimeMeasure("sdkStartInitDB", "1");
  bus_->onTimeMeasure("sdkInitDBDone", "3");  // the later recording wins
  bus_->onTimeMeasure("", "4");               // ignored
  ctx_->setCallback(&Recorder::callback);
  bus_->onDataInit(true, "");
  auto got = Recorder::get().waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].notify.eventdata().type(), ImBiz::onDataInit);
  const auto& init = got[0].notify.eventdata().resp().datainitresp();
  EXPECT_TRUE(init.issuccess());
  ASSERT_EQ(init.timemeasureresult_size(), 2);
  EXPECT_EQ(init.timemeasureresult(0).lable(), "sdkInitDBDone");
  EXPECT_EQ(init.timemeasureresult(0).time(), "3");
  EXPECT_EQ(init.timemeasureresult(1).lable(), "sdkStartInitDB");
}

TEST(EventBusNames, TablesLeaveOutWhatTheyDoNotName) {
  struct Case {
    int value;
    const char* call;
    const char* event;
  };
  // Each number is looked up in two separate enums, so one row can be named in one table and not
  // in the other: 45 has a call name but gives "unknown" as an event.
  const Case cases[] = {
      {0, "ImSDKCallType_invalid", "ImSDKEventType_invalid"},
      {14, "markConversationRead", "onReceiveQuorlaneMessageCallback"},
      {22, "unknown", "unknown"},
      {26, "getUserAllConversationList", "onConversaationReadStatusChange"},
      {44, "unknown", "unknown"},
      {45, "getConversationMemberList", "unknown"},
      {61, "unknown", "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CoreEventbus::IMSDKCallTypeToString(static_cast<ImBiz::ImSDKCallType>(c.value)), c.call) << c.value;
    EXPECT_EQ(CoreEventbus::ImSDKEventTypeToString(static_cast<ImBiz::ImSDKEventType>(c.value)), c.event) << c.value;
  }
}

}  // namespace
}  // namespace wevra
