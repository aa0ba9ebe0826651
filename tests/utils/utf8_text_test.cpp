// Texts bound for the host: the replacement of ill-formed UTF-8, and the pass over a host record's text
// fields that a strict decoder reads.
#include "sdk/utils/utf8_text.h"

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imbiz.pb.h"

namespace wevra {
namespace {

// U+FFFD, the replacement character, as its three UTF-8 bytes.
const std::string kFffd = "\xEF\xBF\xBD";

// A maximal subpart is the longest start of a sequence that could still have become valid. E2 82
// lacks just its last byte, so the pair gives one replacement. E0 must be followed by A0 to BF, so
// in E0 80 AF the lead already fails alone and the three bytes give three replacements.
TEST(Utf8TextTest, IllFormedSequencesBecomeOneReplacementPerMaximalSubpart) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"ascii and NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"two, three and four bytes kept", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
       "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
      {"lone continuation byte", "a\x80z", "a" + kFffd + "z"},
      {"truncated two-byte at the end", "a\xC3", "a" + kFffd},
      {"truncated three-byte is one subpart", "a\xE2\x82z", "a" + kFffd + "z"},
      {"truncated four-byte is one subpart", "\xF0\x9F\x98", kFffd},
      {"truncated before a valid sequence", "\xE2\xC3\xA9", kFffd + "\xC3\xA9"},
      {"overlong two-byte", "\xC0\xAF", kFffd + kFffd},
      {"overlong three-byte", "\xE0\x80\xAF", kFffd + kFffd + kFffd},
      {"overlong four-byte", "\xF0\x80\x80\xAF", kFffd + kFffd + kFffd + kFffd},
      {"high surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"low surrogate", "\xED\xBF\xBF", kFffd + kFffd + kFffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"never a lead byte", "\xF5\xFF\xFE", kFffd + kFffd + kFffd},
      {"the replacement itself kept", kFffd, kFffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toValidUtf8(c.in), c.out);
    // Repair leaves well-formed text untouched and changes ill-formed text, so "unchanged" and
    // "valid" must agree for every case.
    EXPECT_EQ(isValidUtf8(c.in), c.in == c.out);
    EXPECT_TRUE(isValidUtf8(toValidUtf8(c.in)));
  }
}

// Counts what the protobuf runtime logs while a test runs.
class RuntimeLog {
 public:
  RuntimeLog() {
    // The list is static and outlives any one instance, so messages of an earlier use have to be
    // dropped here.
    lines().clear();
    // SetLogHandler takes a plain function pointer, so the lambda cannot capture this object; that
    // is why the messages go to a static list. The returned handler is kept for the destructor to
    // restore.
    previous_ = google::protobuf::SetLogHandler(
        [](google::protobuf::LogLevel, const char*, int, const std::string& message) { lines().push_back(message); });
  }
  ~RuntimeLog() { google::protobuf::SetLogHandler(previous_); }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> seen;
    return seen;
  }

 private:
  google::protobuf::LogHandler* previous_;
};

TEST(Utf8TextTest, EveryTextFieldOfAHostRecordIsRepairedAndBytesAndServerTextsKeepTheirs) {
  const std::string bad = "x\xFFy";
  const std::string fixed = "x" + kFffd + "y";
  ImBiz::ImSDKNotify notify;
  notify.set_type(ImBiz::event);
  // The message sits several records below the notification, so the pass has to descend through
  // nested records to reach its texts.
  ImBiz::Message* message = notify.mutable_eventdata()->mutable_resp()->mutable_messageresp()->mutable_message();
  message->set_content(bad);
  message->set_conversationid("0:1:" + bad);
  message->set_clientid("\xC3\xA9t\xC3\xA9");  // well-formed, kept as it is
  (*message->mutable_ext())["key"] = bad;
  (*message->mutable_ext())["s:ok"] = "fine";
  (*message->mutable_local_ext())["k" + bad] = "v" + bad;
  // A text inside a repeated record inside a map value, the deepest mix of containers tried here.
  ImBiz::MessageProperty* item = (*message->mutable_property())["like"].add_messageproperty();
  item->set_userid(bad);
  message->mutable_refinfo()->set_hint(bad);

  RuntimeLog log;
  makeTextFieldsValidUtf8(notify);
  std::string wire;
  // Serializing ill-formed proto3 text logs an error but still succeeds, so the return value alone
  // would not reveal a missed field; the captured log does.
  ASSERT_TRUE(notify.SerializeToString(&wire));
  // The streamed part is evaluated only on failure, so front() is not called on an empty list.
  EXPECT_TRUE(RuntimeLog::lines().empty()) << RuntimeLog::lines().front();

  // The C++ runtime's proto3 parse refuses ill-formed texts, as a strict host decoder does.
  ImBiz::ImSDKNotify back;
  ASSERT_TRUE(back.ParseFromString(wire));
  const ImBiz::Message& got = back.eventdata().resp().messageresp().message();
  EXPECT_EQ(got.content(), fixed);
  EXPECT_EQ(got.conversationid(), "0:1:" + fixed);
  EXPECT_EQ(got.clientid(), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(got.ext().at("key"), fixed);
  EXPECT_EQ(got.ext().at("s:ok"), "fine");
  // A single entry shows that the repaired key replaced the ill-formed one instead of being added
  // beside it.
  ASSERT_EQ(got.local_ext().size(), 1u);
  EXPECT_EQ(got.local_ext().at("k" + fixed), "v" + fixed);
  EXPECT_EQ(got.property().at("like").messageproperty(0).userid(), fixed);
  EXPECT_EQ(got.refinfo().hint(), fixed);

  // A frame's payload is bytes, and a server record inside an answer (proto2) keeps what the server sent.
  ImBiz::ImCallbackResp frame;
  frame.mutable_quorlanemessage()->set_payload(bad);
  frame.mutable_quorlanemessage()->set_payload_type(bad);
  makeTextFieldsValidUtf8(frame);
  EXPECT_EQ(frame.quorlanemessage().payload(), bad);
  EXPECT_EQ(frame.quorlanemessage().payload_type(), fixed);
  ImBiz::ImCallbackResp audit;
  audit.mutable_getauditlistresp()->add_apply_info_list()->set_sec_uid(bad);
  makeTextFieldsValidUtf8(audit);
  EXPECT_EQ(audit.getauditlistresp().apply_info_list(0).sec_uid(), bad);
}

}  // namespace
}  // namespace wevra
