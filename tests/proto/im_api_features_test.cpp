// Golden wire bytes of the feature bodies: reactions and properties, media, tickets and conversation
// lists, broadcast, acknowledgements, voice calls, profiles and metrics, message ext, join-apply and audit.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "im_api.pb.h"
#include "tests/proto/golden.h"

namespace {

using google::protobuf::Message;
using wevra::test::fromHex;
using wevra::test::toHex;
using wevra::test::wireHex;

// Map entries otherwise go out in hash order; sorted output is the only way to pin them to bytes.
std::string deterministicHex(const Message& msg) {
  // Serializes into a local string, then formats it. Called for cases whose deterministic flag is
  // set; the others go through wireHex.
  std::string bytes;
  {
    // The inner scope matters. CodedOutputStream writes into a buffer taken from the sink and
    // gives the unused tail back when it is destroyed, so reading bytes before both streams are
    // gone could show surplus trailing bytes.
    google::protobuf::io::StringOutputStream sink(&bytes);
    google::protobuf::io::CodedOutputStream out(&sink);
    // The setting belongs to this one stream, so it has to be made before the message is written
    // and affects no other serialization.
    out.SetSerializationDeterministic(true);
    // The partial variant skips the check for required fields, so an incomplete record can be
    // written too.
    msg.SerializePartialToCodedStream(&out);
  }
  return toHex(bytes);
}

// A negative int32/int64 is sign-extended to ten varint bytes.
constexpr const char* kMinusOne = "ff ff ff ff ff ff ff ff ff 01";

// Takes the tag as hex text and appends the value. For example withMinusOne("10") is "10 ff ff ff
// ff ff ff ff ff ff 01", field 2 as a varint holding -1.
std::string withMinusOne(const std::string& tag) { return tag + " " + kMinusOne; }

// ---------------------------------------------------------------------------------------------
// Encoding: records built through the generated accessors must produce exactly these bytes.

struct EncodeCase {
  // Shown through SCOPED_TRACE when an expectation fails. The cases share one loop, so this text
  // is what identifies the failing one.
  std::string name;
  // Builds a fresh message on each call and hands ownership to the caller, so the table holds
  // recipes and not live messages.
  std::function<std::unique_ptr<Message>()> build;
  // Compared as text with the output of toHex or wireHex, so spacing and letter case must match
  // theirs exactly. It is also parsed back through fromHex.
  std::string hex;
  // Needed once a map holds two or more entries. With a single entry there is just one possible
  // order, so those cases leave it false.
  bool deterministic = false;
};

// T has to be named at the call, as in encode<ImgOption>(...): a lambda is not a std::function, so
// T cannot be deduced from it. Naming T also lets the generic auto& lambdas bind to the concrete
// record type.
template <typename T>
EncodeCase encode(std::string name, std::function<void(T&)> fill, std::string hex, bool deterministic = false) {
  // Wraps the typed fill function in an untyped builder, so records of different types fit in one
  // vector. The lambda captures fill by copy because it runs later, after this function's
  // parameter is gone.
  return {std::move(name),
          [fill] {
            // The message is filled while its static type is still T, because generated setters do
            // not exist on Message. Only then is ownership converted to the base pointer.
            auto msg = std::make_unique<T>();
            fill(*msg);
            return std::unique_ptr<Message>(std::move(msg));
          },
          std::move(hex), deterministic};
}

std::vector<EncodeCase> encodeCases() {
  using namespace im_proto;
  // The expected bytes can be read by hand. A tag is the field number times 8 plus the wire type,
  // where 0 is a varint and 2 is length-delimited. So 10 is field 2 as a varint and 22 is field 4
  // with a length.
  std::vector<EncodeCase> cases;

  // Records with nothing present write nothing at all, including the field-less answers.
  cases.push_back(encode<ReactionMessageRequestBody>(
      "empty reaction request", [](auto&) {}, ""));
  cases.push_back(encode<ModifyMessagePropertyResponseBody>(
      "empty property answer", [](auto&) {}, ""));
  cases.push_back(encode<GetMediaUrlsRequestBody>(
      "empty media url request", [](auto&) {}, ""));
  cases.push_back(encode<GetTicketRequestBody>(
      "empty ticket request", [](auto&) {}, ""));
  cases.push_back(encode<BroadcastUserCounterResponseBody>(
      "empty counter answer", [](auto&) {}, ""));
  cases.push_back(encode<ClientACKResponseBody>(
      "ack answer", [](auto&) {}, ""));
  cases.push_back(encode<ClientBatchACKResponseBody>(
      "batch ack answer", [](auto&) {}, ""));
  cases.push_back(encode<ClientBatchACKRequestBody>(
      "empty batch ack", [](auto&) {}, ""));
  cases.push_back(encode<ChannelHeartBeatResponseBody>(
      "heartbeat answer", [](auto&) {}, ""));
  // Pairs with the "empty profile" case below: an absent profile writes nothing, while one touched
  // through mutable_profile() writes "0a 00". A reader can therefore tell the two apart.
  cases.push_back(encode<ProfileGetInfoResponseBody>(
      "profile answer without profile", [](auto&) {}, ""));
  cases.push_back(encode<ReportClientMetricsResponseBody>(
      "metrics answer", [](auto&) {}, ""));
  cases.push_back(encode<ReportClientMetricsRequestBody>(
      "metrics request without samples", [](auto&) {}, ""));
  cases.push_back(encode<ModifyMessageExtResponseBody>(
      "ext answer", [](auto&) {}, ""));
  cases.push_back(encode<GetConversationAuditUnreadRequestBody>(
      "audit unread request", [](auto&) {}, ""));
  cases.push_back(encode<ClearConversationAuditUnreadResponseBody>(
      "clear audit answer", [](auto&) {}, ""));

  // A present but empty sub-record is still written as tag plus zero length.
  cases.push_back(encode<ReactionMessageRequestBody>(
      "empty reaction_content", [](auto& m) { m.mutable_reaction_content(); }, "22 00"));
  // For repeated fields, add_ alone creates an element, so an entry with nothing set still counts.
  // The tag 32 is 50, which is 6 * 8 + 2, followed by length 0.
  cases.push_back(encode<GetMediaUrlsResponseBody>(
      "empty FileOption entry", [](auto& m) { m.add_file_options(); }, "32 00"));
  cases.push_back(encode<ZvkCleanRequestBody>(
      "empty local conversation", [](auto& m) { m.add_local_conversations(); }, "0a 00"));
  cases.push_back(encode<ZvkCleanResponseBody>(
      "empty server conversation", [](auto& m) { m.add_server_conversations(); }, "0a 00"));
  cases.push_back(encode<CreateVoipResponseBody>(
      "empty voip info", [](auto& m) { m.mutable_info(); }, "0a 00"));
  cases.push_back(encode<ProfileGetInfoResponseBody>(
      "empty profile", [](auto& m) { m.mutable_profile(); }, "0a 00"));
  cases.push_back(encode<ReportClientMetricsRequestBody>(
      "empty metric sample", [](auto& m) { m.add_report_metrics_list(); }, "0a 00"));
  cases.push_back(encode<AckConversationApplyResponseBody>(
      "empty apply_info", [](auto& m) { m.mutable_apply_info(); }, "0a 00"));

  // The property change the message manager sends for an empty change list: every scalar is marked
  // present, so zeros and empty strings all reach the wire.
  cases.push_back(encode<ModifyMessagePropertyRequestBody>(
      "property request without changes",
      [](auto& m) {
        // The five list fields take two bytes each, so the sub-record is ten bytes long, written
        // as "0a 0a". The empty ticket follows as "12 00". Leaving out any one setter would
        // shorten the record and change that length byte.
        auto* list = m.mutable_property_list();
        list->set_conversation_id("");
        list->set_conversation_type(0);
        list->set_conversation_short_id(0);
        list->set_server_message_id(0);
        list->set_client_message_id("");
        m.set_ticket("");
      },
      "0a 0a 0a 00 10 00 18 00 20 00 2a 00 12 00"));
  cases.push_back(encode<ModifyMessagePropertyRequestBody>(
      "property changes keep the host order",
      [](auto& m) {
        // Key "b" is added before "a" and stays first, since repeated records keep insertion
        // order. Each change is 7 bytes with its tag and length, and the message id takes 2, so
        // the list length is 2 + 7 + 7 = 16, hex 10. ADD_PROPERTY_ITEM has the value 0 and is
        // still written as "08 00" because it was set.
        auto* list = m.mutable_property_list();
        list->set_server_message_id(7);
        auto* first = list->add_modify_property_content();
        first->set_operation(SET_PROPERTY);
        first->set_key("b");
        auto* second = list->add_modify_property_content();
        second->set_operation(ADD_PROPERTY_ITEM);
        second->set_key("a");
        m.set_ticket("t");
      },
      "0a 10 20 07 32 05 08 02 12 01 62 32 05 08 00 12 01 61 12 01 74"));

  // Two-byte tags of the URL lists at 100 and 101; each string element is its own entry.
  cases.push_back(encode<ImgOption>(
      "img url", [](auto& m) { m.add_urls("a"); }, "a2 06 01 61"));
  // Field 101 with wire type 2 is 101 * 8 + 2 = 810. Its low seven bits are 2a, written as aa with
  // the continuation bit, and the remaining 6 is the second byte, which gives "aa 06".
  cases.push_back(encode<VideoOption>(
      "video cover url", [](auto& m) { m.add_cover_urls("a"); }, "aa 06 01 61"));
  cases.push_back(encode<GetUploadTokenResponseBody>(
      "empty host is still written",
      [](auto& m) {
        // Presence of a repeated string is its place in the list, not its content. The empty
        // element must survive, or the reader would see one host instead of two.
        m.add_hosts("");
        m.add_hosts("x");
      },
      "12 00 12 01 78"));
  cases.push_back(encode<GetMediaUrlsRequestBody>(
      "media url request in number order",
      [](auto& m) {
        // The setters run against number order on purpose, so the expected bytes can only come
        // from the serializer's ordering. The four empty option records each contribute a tag and
        // a zero length, "2a 00" to "42 00".
        m.set_read_url_from(URL_VARNOK);
        m.set_encrypted_uri("e");
        m.add_file_options();
        m.add_audio_options();
        m.add_video_options();
        m.add_img_options();
        m.set_encrypted(true);
        m.set_media_type(3);
        m.set_uri("u");
        m.set_source_appid(1);
      },
      "08 01 12 01 75 18 03 20 01 2a 00 32 00 3a 00 42 00 4a 01 65 50 02"));

  // The first page of the user's conversation list: cursor 0 is sent because it is marked present.
  cases.push_back(encode<GetUserConversationListRequestBody>(
      "first conversation list page",
      [](auto& m) {
        // In the expected bytes "10 00" is the cursor and "20 14" the limit, 20 in hex. JOIN_TIME
        // is 1 in field 1 and GROUP_CHAT is 2 in field 3. A cursor that was not set would drop the
        // "10 00" pair altogether.
        m.set_cursor(0);
        m.set_limit(20);
        m.set_sort_type(JOIN_TIME);
        m.set_con_type(GROUP_CHAT);
      },
      "08 01 10 00 18 02 20 14"));
  // ext is declared before field 6 but is written last.
  cases.push_back(encode<GetTicketRequestBody>(
      "ticket request in number order",
      [](auto& m) {
        (*m.mutable_ext())["k"] = "v";
        // The values equal their field numbers for to_id, conversation_short_id and
        // customed_conversation_type, so "20 04 28 05 30 06" shows at once if two of them are
        // swapped. The ext entry comes last under tag 52, field 10, as a 6-byte record with key
        // "k" in field 1 and value "v" in field 2.
        m.set_customed_conversation_type(6);
        m.set_conversation_short_id(5);
        m.set_to_id(4);
        m.set_conversation_type(GROUP_CHAT);
        m.set_ticket_type(TICKET_TYPE_PC);
      },
      "08 02 10 02 20 04 28 05 30 06 52 06 0a 01 6b 12 01 76"));

  // Repeated int64 lists are never packed.
  cases.push_back(encode<BroadcastSendMessageRequestBody>(
      "mentioned users unpacked",
      [](auto& m) {
        // Each element repeats the tag 48, field 9 as a varint. The value 300 needs two bytes: its
        // low seven bits are 2c, written as ac, and 300 >> 7 is 2, hence "ac 02". A packed list
        // would have one tag 4a and a length instead.
        m.add_mentioned_users(1);
        m.add_mentioned_users(300);
      },
      "48 01 48 ac 02"));
  cases.push_back(encode<CallVoipRequestBody>(
      "callee ids unpacked",
      [](auto& m) {
        m.add_callee_ids(1);
        m.add_callee_ids(2);
      },
      "08 01 08 02"));
  cases.push_back(encode<SendConversationApplyRequestBody>(
      "invited users unpacked",
      [](auto& m) {
        // Same form as the other id lists: tag 28, field 5 as a varint, once per user. Packed
        // output would start with 2a.
        m.add_invited_user_ids(5);
        m.add_invited_user_ids(6);
      },
      "28 05 28 06"));
  cases.push_back(encode<BatchGetConversationAuditUnreadRequestBody>(
      "audit unread ids unpacked", [](auto& m) { m.add_conv_short_id(7); }, "08 07"));

  // Maps: sorted by key under deterministic output; empty key and value are both still written.
  cases.push_back(encode<BroadcastSendMessageRequestBody>(
      "broadcast ext sorted",
      [](auto& m) {
        (*m.mutable_ext())["b"] = "2";
        (*m.mutable_ext())["a"] = "1";
      },
      "2a 06 0a 01 61 12 01 31 2a 06 0a 01 62 12 01 32", true));
  // A map entry is a small record of its own with the key in field 1 and the value in field 2.
  // Both are written even when empty, so the entry is 4 bytes long: "0a 00 12 00".
  cases.push_back(encode<BroadcastSendMessageRequestBody>(
      "broadcast ext empty pair", [](auto& m) { (*m.mutable_ext())[""] = ""; }, "2a 04 0a 00 12 00"));
  cases.push_back(encode<CallVoipRequestBody>(
      "voip ext sorted",
      [](auto& m) {
        (*m.mutable_ext())["b"] = "2";
        (*m.mutable_ext())["a"] = "1";
      },
      "22 06 0a 01 61 12 01 31 22 06 0a 01 62 12 01 32", true));
  cases.push_back(encode<CallVoipRequestBody>(
      "voip ext empty pair", [](auto& m) { (*m.mutable_ext())[""] = ""; }, "22 04 0a 00 12 00"));
  cases.push_back(encode<ClientMetric>(
      "metric tags empty pair", [](auto& m) { (*m.mutable_tags())[""] = ""; }, "22 04 0a 00 12 00"));
  cases.push_back(encode<ModifyMessageExtRequestBody>(
      "message ext empty pair", [](auto& m) { (*m.mutable_ext())[""] = ""; }, "22 04 0a 00 12 00"));
  // The entry "08 01 10 02" holds the key 1 and the count 2, both as varints.
  cases.push_back(encode<BatchGetConversationAuditUnreadResponseBody>(
      "audit unread count entry", [](auto& m) { (*m.mutable_unread_count())[1] = 2; }, "0a 04 08 01 10 02"));
  // A zero count is not dropped, so a conversation with nothing unread stays distinguishable from
  // one missing in the answer.
  cases.push_back(encode<BatchGetConversationAuditUnreadResponseBody>(
      "audit unread zero count", [](auto& m) { (*m.mutable_unread_count())[1] = 0; }, "0a 04 08 01 10 00"));
  // The entry length is 0d, 13 bytes: one key tag, ten bytes for -1, and two for the count. The
  // whole string is assembled from parts because the ten-byte value sits in the middle.
  cases.push_back(encode<BatchGetConversationAuditUnreadResponseBody>(
      "audit unread negative key", [](auto& m) { (*m.mutable_unread_count())[-1] = 2; },
      std::string("0a 0d ") + withMinusOne("08") + " 10 02"));

  // Present zeros are written; negative 32-bit values take ten bytes.
  cases.push_back(encode<BroadcastUserInfo>(
      "zero counter", [](auto& m) { m.set_counter(0); }, "10 00"));
  // The ten bytes come from widening to 64 bits before the varint is written: 64 bits at seven per
  // byte need ten bytes. A 32-bit encoding would have stopped after five.
  cases.push_back(encode<BroadcastUserInfo>(
      "negative counter", [](auto& m) { m.set_counter(-1); }, withMinusOne("10")));
  cases.push_back(encode<CallVoipResponseBody>(
      "negative status", [](auto& m) { m.set_status(-1); }, withMinusOne("18")));
  cases.push_back(encode<ClientMetric>(
      "zero metric value", [](auto& m) { m.set_v(0); }, "18 00"));
  cases.push_back(encode<ClientMetric>(
      "negative metric value", [](auto& m) { m.set_v(-1); }, withMinusOne("18")));
  cases.push_back(encode<ConversationApplyInfo>(
      "negative conversation type", [](auto& m) { m.set_conversation_type(-1); }, withMinusOne("18")));

  // Fields go out in number order whatever order they were set in.
  cases.push_back(encode<JoinVoipRequestBody>(
      "join voip in number order",
      [](auto& m) {
        m.set_channel_id("c");
        m.set_con_short_id(5);
      },
      "08 05 12 01 63"));
  cases.push_back(encode<ClientACKRequestBody>(
      "ack in number order",
      [](auto& m) {
        // The tag 38 is field 7 as a varint, and MSG_SHOW is 9. The next number, 10, is not a
        // known type, as the decoding case "report type 10" shows.
        m.set_type(MSG_SHOW);
        m.set_cmd(2);
        m.set_start_time_stamp(1);
      },
      "08 01 10 02 38 09"));
  cases.push_back(encode<ClientACKRequestBody>(
      "ack with zero start time",
      [](auto& m) {
        // Zero is a legitimate value for a field that the strict decode requires. The strict case
        // "ack with zero start time" accepts these same bytes.
        m.set_start_time_stamp(0);
        m.set_cmd(2);
      },
      "08 00 10 02"));
  cases.push_back(encode<ProfileGetInfoRequestBody>(
      "profile request",
      [](auto& m) {
        m.set_from_source(true);
        m.set_userid(1);
      },
      "08 01 10 01"));
  cases.push_back(encode<ModifyMessageExtRequestBody>(
      "complete ext request without entries",
      [](auto& m) {
        // The empty ticket counts as present, so it appears as "1a 00" after the two ids although
        // it was set first. The strict decode accepts such a record as complete.
        m.set_ticket("");
        m.set_message_id(2);
        m.set_conversation_short_id(1);
      },
      "08 01 10 02 1a 00"));
  // Encoding never checks required fields.
  cases.push_back(encode<ModifyMessageExtRequestBody>(
      "ext request with only a ticket", [](auto& m) { m.set_ticket(""); }, "1a 00"));
  cases.push_back(encode<ClientACKRequestBody>(
      "ack without cmd", [](auto& m) { m.set_start_time_stamp(1); }, "08 01"));

  // The apply decision with nothing from the host: apply_id 0 and APPLYING, both present.
  cases.push_back(encode<AckConversationApplyRequestBody>(
      "default apply decision",
      [](auto& m) {
        // APPLYING is 1, not 0, which is why the status byte differs from the id byte in "08 00 10
        // 01". Calling mutable_bizext() adds no bytes as long as no entry is put in, unlike a
        // singular sub-record, which becomes present as soon as it is touched.
        m.set_apply_id(0);
        m.set_apply_status(APPLYING);
        m.mutable_bizext();
      },
      "08 00 10 01"));
  cases.push_back(encode<SendConversationApplyRequestBody>(
      "apply request with defaults",
      [](auto& m) {
        // Both scalars are set to zero explicitly and so are sent. The untouched bizext again
        // leaves no trace in the output.
        m.set_conv_short_id(0);
        m.set_conversation_type(0);
        m.mutable_bizext();
      },
      "08 00 10 00"));
  return cases;
}

// Each case is checked in both directions: build and compare, then parse the golden bytes into a
// new record of the same type and write that one again.
TEST(ImApiFeaturesWire, EncodesGoldenBytes) {
  for (const auto& c : encodeCases()) {
    SCOPED_TRACE(c.name);
    auto msg = c.build();
    // Both sides are hex text, so a mismatch prints readable bytes in the test log.
    EXPECT_EQ(c.deterministic ? deterministicHex(*msg) : wireHex(*msg), c.hex);
    // Every built record reads back to the same bytes.
    auto back = std::unique_ptr<Message>(msg->New());
    // The partial parse is required, because cases such as "ack without cmd" lack a required field
    // and a strict parse would reject them. A failed ASSERT ends the whole test, so the cases
    // after it are not run.
    ASSERT_TRUE(back->ParsePartialFromString(fromHex(c.hex)));
    // The copy needs the same choice of serializer. Parsing does not preserve map order, so a
    // two-entry map could come out in the other order without the deterministic output.
    EXPECT_EQ(c.deterministic ? deterministicHex(*back) : wireHex(*back), c.hex);
  }
}

// ---------------------------------------------------------------------------------------------
// Decoding: what the reader accepts, what it keeps aside as unknown, and what it writes back.

struct DecodeCase {
  std::string name;
  // Returns a new empty record of the type under test, owned by the caller.
  std::function<std::unique_ptr<Message>()> make;
  // Hex text of the bytes to read. The test uses the strict parse, so an input has to include the
  // required fields of its type. That is why the acknowledgement cases start with "08 01 10 02".
  std::string input;
  // The bytes expected after reading and writing again. They differ from the input when unknown
  // fields move to the end, packed lists are unpacked, repeated parts are merged, or values are
  // normalized.
  std::string rewritten;
  // Takes the base type so the table can hold checks for different records. The wrapper made by
  // decode() restores the concrete type.
  std::function<void(const Message&)> check;
};

// As with encode(), T is named at the call. The check may be left out when comparing the rewritten
// bytes is enough.
template <typename T>
DecodeCase decode(std::string name, std::string input, std::string rewritten,
                  std::function<void(const T&)> check = nullptr) {
  // The same T is used in the factory and in the cast inside the check, and that is what makes the
  // static_cast valid: a message from make() really is a T.
  return {std::move(name), [] { return std::unique_ptr<Message>(std::make_unique<T>()); }, std::move(input),
          std::move(rewritten),
          [check](const Message& m) {
            // Calling an empty std::function throws std::bad_function_call, so a case without a
            // check must be skipped here.
            if (check) check(static_cast<const T&>(m));
          }};
}

std::vector<DecodeCase> decodeCases() {
  using namespace im_proto;
  std::vector<DecodeCase> cases;

  // Enumeration numbers outside the enumeration stay out of the field and are written back
  // after the known fields, under their own field number.
  cases.push_back(
      decode<ModifyMessagePropertyResponseBody>("unknown property status", "08 07", "08 07", [](const auto& m) {
        // The getter falls back to the default when the field is absent, so status() reads as
        // success even though the wire carried 7. Code that must tell the two apart has to ask
        // has_status() first.
        EXPECT_FALSE(m.has_status());
        EXPECT_EQ(m.status(), MODIFY_PROPERTY_SUCCESS);
        EXPECT_EQ(m.unknown_fields().field_count(), 1);
      }));
  // The value f4 03 is 0x74 + 3 * 128 = 500, a declared number, so it lands in the field and
  // nothing moves. The unknown case above has the same shape but keeps its value outside the
  // field.
  cases.push_back(decode<ModifyMessagePropertyResponseBody>("internal error status", "08 f4 03 10 05", "08 f4 03 10 05",
                                                            [](const auto& m) {
                                                              EXPECT_EQ(m.status(), MODIFY_PROPERTY_INTERNAL_ERROR);
                                                              EXPECT_EQ(m.version(), 5);
                                                            }));
  // The input has the operation first, but an unknown value is written after the known fields, so
  // the key now precedes it. Reading and writing is therefore not byte-identical for such records,
  // although no data is lost.
  cases.push_back(decode<ModifyPropertyContent>("unknown operation followed by key", "08 09 12 01 6b", "12 01 6b 08 09",
                                                [](const auto& m) { EXPECT_FALSE(m.has_operation()); }));
  cases.push_back(decode<ReactionMessageResponseBody>("unknown send status", "18 06", "18 06",
                                                      [](const auto& m) { EXPECT_FALSE(m.has_status()); }));
  cases.push_back(decode<SyncMessageResponseBody>("blocked send status", "18 05", "18 05",
                                                  [](const auto& m) { EXPECT_EQ(m.status(), USER_HAS_BEEN_BLOCKED); }));
  cases.push_back(decode<GetMediaUrlsRequestBody>("unknown read_url_from", "50 03", "50 03", [](const auto& m) {
    EXPECT_FALSE(m.has_read_url_from());
    EXPECT_EQ(m.read_url_from(), URL_WMLD);
  }));
  cases.push_back(decode<GetUploadTokenResponseBody>("unknown token type", "20 05", "20 05", [](const auto& m) {
    EXPECT_FALSE(m.has_token_type());
    EXPECT_EQ(m.token_type(), WMLD);
  }));
  cases.push_back(decode<GetTicketRequestBody>("unknown ticket type", "08 04", "08 04", [](const auto& m) {
    EXPECT_FALSE(m.has_ticket_type());
    EXPECT_EQ(m.ticket_type(), TICKET_TYPE_APP);
  }));
  // Both fields are unknown, so both values go to the unknown set in arrival order. Reading the
  // fields alone would suggest a default request, JOIN_TIME with ONE_TO_ONE_CHAT.
  cases.push_back(decode<GetUserConversationListRequestBody>("unknown sort and conversation type", "08 05 18 05",
                                                             "08 05 18 05", [](const auto& m) {
                                                               EXPECT_FALSE(m.has_sort_type());
                                                               EXPECT_FALSE(m.has_con_type());
                                                               EXPECT_EQ(m.sort_type(), JOIN_TIME);
                                                               EXPECT_EQ(m.con_type(), ONE_TO_ONE_CHAT);
                                                             }));
  // Only the network type 6 is rejected; the logid after it is still read normally. On rewriting,
  // "18 06" moves behind "22 01 78".
  cases.push_back(decode<ClientACKRequestBody>("unknown network type", "08 01 10 02 18 06 22 01 78",
                                               "08 01 10 02 22 01 78 18 06", [](const auto& m) {
                                                 EXPECT_FALSE(m.has_network_type());
                                                 EXPECT_EQ(m.logid(), "x");
                                               }));
  cases.push_back(decode<ClientACKRequestBody>("report type 10", "08 01 10 02 38 0a", "08 01 10 02 38 0a",
                                               [](const auto& m) { EXPECT_FALSE(m.has_type()); }));
  cases.push_back(decode<CreateVoipResponseBody>("status code 1 is no voip code", "10 01", "10 01",
                                                 [](const auto& m) { EXPECT_FALSE(m.has_status_code()); }));
  // Hex 12 is 18, a declared code, in contrast to the 1 in the case above.
  cases.push_back(decode<CreateVoipResponseBody>("voip status error", "10 12", "10 12",
                                                 [](const auto& m) { EXPECT_EQ(m.status_code(), VOIP_STATUS_ERROR); }));
  // Hex 65 is 101, so the declared numbers are not one continuous run: the next case shows that 5,
  // well below it, is undeclared.
  cases.push_back(
      decode<VoipInfo>("terminated", "28 65", "28 65", [](const auto& m) { EXPECT_EQ(m.status(), TERMINATED); }));
  cases.push_back(decode<VoipInfo>("voip status 5", "28 05", "28 05", [](const auto& m) {
    EXPECT_FALSE(m.has_status());
    EXPECT_EQ(m.status(), IDLE);
  }));
  cases.push_back(decode<ClientMetric>("metric type 2", "08 02 12 01 61", "12 01 61 08 02", [](const auto& m) {
    EXPECT_FALSE(m.has_metric_type());
    EXPECT_EQ(m.k(), "a");
  }));
  // An enumeration value is a signed 32-bit number on the wire level, so -1 arrives in ten bytes.
  // It has to be kept sign-extended to be written back in the same ten bytes.
  cases.push_back(decode<ClientMetric>("negative metric type", withMinusOne("08"), withMinusOne("08"),
                                       [](const auto& m) { EXPECT_FALSE(m.has_metric_type()); }));
  cases.push_back(decode<ConversationApplyInfo>("apply status 7", "20 07", "20 07", [](const auto& m) {
    EXPECT_FALSE(m.has_apply_status());
    EXPECT_EQ(m.apply_status(), APPLYING);
  }));
  // Zero is not a member here, since APPLYING is 1. A sender that puts 0 for "no status" produces
  // an absent field plus an unknown value, not the default status.
  cases.push_back(decode<AckConversationApplyRequestBody>("apply status 0", "08 01 10 00", "08 01 10 00",
                                                          [](const auto& m) { EXPECT_FALSE(m.has_apply_status()); }));

  // Undeclared numbers and wrong wire types are kept in arrival order and written after the known fields.
  cases.push_back(decode<ReactionMessageRequestBody>("undeclared field 5", "2a 01 7a 10 01", "10 01 2a 01 7a",
                                                     [](const auto& m) { EXPECT_EQ(m.conversation_type(), 1); }));
  // Field 1 is declared as an integer but arrives with wire type 2. The parser does not fail on
  // this: it skips the string by its length, keeps it as unknown, and goes on to read field 2.
  cases.push_back(decode<SyncContent>("string on an int field", "0a 01 61 10 03", "10 03 0a 01 61",
                                      [](const auto& m) { EXPECT_FALSE(m.has_status()); }));
  cases.push_back(decode<ClientACKResponseBody>("fields of an empty ack answer", "08 01 12 01 61", "08 01 12 01 61"));
  // The tag a0 06 is 0x20 + 6 * 128 = 800, so field 100 as a varint. A record without declared
  // fields keeps whatever numbers it receives.
  cases.push_back(decode<ChannelHeartBeatResponseBody>("fields of a heartbeat answer", "a0 06 01", "a0 06 01"));
  cases.push_back(decode<ReportClientMetricsResponseBody>("fields of a metrics answer", "0a 00", "0a 00"));
  // Field 2 arrives before field 1 and stays there. Number order applies to known fields; unknown
  // ones keep the order in which they were read.
  cases.push_back(decode<ModifyMessageExtResponseBody>("fields of an ext answer", "10 02 08 01", "10 02 08 01"));
  cases.push_back(decode<GetConversationAuditUnreadRequestBody>("fields of an unread request", "08 01", "08 01"));
  cases.push_back(
      decode<ClearConversationAuditUnreadResponseBody>("fields of a clear answer", "12 00 08 07", "12 00 08 07"));

  // Repeated int64 lists read packed, unpacked and mixed, appending in arrival order, and write unpacked.
  cases.push_back(
      decode<BroadcastSendMessageRequestBody>("packed mentioned users", "4a 03 01 ac 02", "48 01 48 ac 02"));
  // The first element comes unpacked as "48 01", the second in a packed block of 2 bytes, "ac 02"
  // for 300. Both go into one list, so the order 1, 300 is kept across the two forms.
  cases.push_back(
      decode<BroadcastSendMessageRequestBody>("mixed mentioned users", "48 01 4a 02 ac 02", "48 01 48 ac 02"));
  cases.push_back(decode<CallVoipRequestBody>("packed callee ids", "0a 02 01 02", "08 01 08 02"));
  cases.push_back(decode<CallVoipRequestBody>("mixed callee ids", "08 01 0a 01 02", "08 01 08 02"));
  cases.push_back(decode<CallVoipRequestBody>("packed channel users", "2a 02 03 04", "28 03 28 04"));
  cases.push_back(decode<UpdateVoipResponseBody>("packed callees", "22 02 01 02", "20 01 20 02"));
  cases.push_back(decode<SendConversationApplyRequestBody>("packed invited users", "2a 02 05 06", "28 05 28 06"));
  cases.push_back(decode<BatchGetConversationAuditUnreadRequestBody>("packed audit ids", "0a 01 07", "08 07"));

  // A repeated key keeps the later value.
  cases.push_back(
      decode<GetTicketRequestBody>("ticket ext repeated key", "52 06 0a 01 6b 12 01 31 52 06 0a 01 6b 12 01 32",
                                   "52 06 0a 01 6b 12 01 32", [](const auto& m) { EXPECT_EQ(m.ext().at("k"), "2"); }));
  // The ASSERT returns from the lambda only, so a failure here is recorded while the surrounding
  // test goes on to compare the bytes.
  cases.push_back(
      decode<CallVoipRequestBody>("voip ext repeated key", "22 06 0a 01 61 12 01 31 22 06 0a 01 61 12 01 32",
                                  "22 06 0a 01 61 12 01 32", [](const auto& m) { ASSERT_EQ(m.ext().size(), 1u); }));
  cases.push_back(decode<BatchGetConversationAuditUnreadResponseBody>(
      "unread count repeated key", "0a 04 08 01 10 02 0a 04 08 01 10 03", "0a 04 08 01 10 03",
      [](const auto& m) { EXPECT_EQ(m.unread_count().at(1), 3); }));
  // An entry without key or value reads them as empty and writes both.
  cases.push_back(decode<ModifyMessageExtRequestBody>("ext entry without value", "08 01 10 02 1a 00 22 03 0a 01 6b",
                                                      "08 01 10 02 1a 00 22 05 0a 01 6b 12 00",
                                                      [](const auto& m) { EXPECT_EQ(m.ext().at("k"), ""); }));

  // Booleans take any non-zero varint as true and write it back as 1.
  cases.push_back(decode<BroadcastRecvMessageRequestBody>("reverse 5", "30 05", "30 01",
                                                          [](const auto& m) { EXPECT_TRUE(m.reverse()); }));
  // The original number 2 is not preserved, so this is one of the inputs that does not come back
  // byte for byte even though the field is known.
  cases.push_back(decode<BroadcastRecvMessageResponseBody>("has_more 2", "10 02", "10 01",
                                                           [](const auto& m) { EXPECT_TRUE(m.has_more()); }));

  // A sub-record met twice merges into the first.
  cases.push_back(decode<CreateVoipResponseBody>("voip info merges", "0a 02 08 01 0a 03 12 01 64",
                                                 "0a 05 08 01 12 01 64", [](const auto& m) {
                                                   // The first piece carries the user id and the second
                                                   // the device id. After merging, both are set in one
                                                   // record, whose length is 2 + 3 = 5 bytes.
                                                   EXPECT_EQ(m.info().user_id(), 1);
                                                   EXPECT_EQ(m.info().device_id(), "d");
                                                 }));
  cases.push_back(decode<CreateVoipResponseBody>("empty voip info is present", "0a 00", "0a 00",
                                                 [](const auto& m) { EXPECT_TRUE(m.has_info()); }));
  cases.push_back(decode<ProfileGetInfoResponseBody>("empty profile is present", "0a 00", "0a 00", [](const auto& m) {
    EXPECT_TRUE(m.has_profile());
    // Presence is tracked per level: the profile exists while its uid does not.
    EXPECT_FALSE(m.profile().has_uid());
  }));

  // Strings are bytes: no UTF-8 check on read or write.
  cases.push_back(decode<ClientACKRequestBody>("logid bytes", "08 01 10 02 22 02 ff fe", "08 01 10 02 22 02 ff fe"));
  cases.push_back(decode<ConversationApplyInfo>("apply reason bytes", "6a 01 c0", "6a 01 c0"));

  // Absent fields of an answer read as zero and false.
  cases.push_back(decode<GetUserConversationListResponseBody>("page without flags", "", "", [](const auto& m) {
    // Empty input is a valid record, so a caller cannot tell an empty answer from a last page by
    // these getters alone: has_more() is false and next_cursor() is 0 in both.
    EXPECT_FALSE(m.has_more());
    EXPECT_EQ(m.next_cursor(), 0);
    EXPECT_EQ(m.list_size(), 0);
  }));
  return cases;
}

TEST(ImApiFeaturesWire, DecodesAndWritesBackUnknowns) {
  for (const auto& c : decodeCases()) {
    SCOPED_TRACE(c.name);
    auto msg = c.make();
    // Strict on purpose: unknown values and wrong wire types alone must not make a record fail.
    ASSERT_TRUE(msg->ParseFromString(fromHex(c.input)));
    c.check(*msg);
    // Plain wireHex is enough, because none of these cases leaves more than one entry in a map.
    EXPECT_EQ(wireHex(*msg), c.rewritten);
    // Copies carry the unknown fields along; clearing drops them.
    auto copy = std::unique_ptr<Message>(msg->New());
    // Copies into a separate record, so the comparison would show if the unknown fields were lost
    // or reordered on the way.
    copy->CopyFrom(*msg);
    EXPECT_EQ(wireHex(*copy), c.rewritten);
    // An empty result shows that the unknown set was cleared as well. Otherwise bytes such as "08
    // 07" would still be written.
    copy->Clear();
    EXPECT_EQ(wireHex(*copy), "");
  }
}

// A host operation code outside the enumeration can still be sent: reflection stores it as an
// unknown varint under the field's number, which the generated setter would reject.
TEST(ImApiFeaturesWire, OutOfRangeOperationIsSentThroughReflection) {
  im_proto::ModifyPropertyContent content;
  // Reflection finds the field by its schema name, so renaming it would give a null descriptor
  // here. The assertion stops the test before that pointer is used.
  const auto* field = content.GetDescriptor()->FindFieldByName("operation");
  ASSERT_NE(field, nullptr);
  // For a closed enumeration, SetEnumValue accepts any integer and diverts an undeclared one to
  // the unknown fields. Sender and reader thus treat 9 alike: has_operation() is false and the
  // bytes are "08 09".
  content.GetReflection()->SetEnumValue(&content, field, 9);
  EXPECT_FALSE(content.has_operation());
  EXPECT_EQ(wireHex(content), "08 09");
}

// Malformed bytes fail the record whatever its required fields.
TEST(ImApiFeaturesWire, RejectsMalformedBytes) {
  struct Case {
    std::string name;
    std::string hex;
  };
  // The byte ff has its continuation bit set, so a varint ending there is incomplete. "0a 05 01"
  // promises five bytes but supplies one. The tag 0c is field 1 with wire type 4, the end of a
  // group that was never opened. In the last case the entry length is correct and the key inside
  // it is cut.
  const std::vector<Case> cases = {
      {"cut varint", "08 ff"},
      {"length past the end", "0a 05 01"},
      {"stray group end", "0c"},
      {"cut varint inside a map entry", "0a 02 08 ff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    im_proto::BatchGetConversationAuditUnreadResponseBody body;
    // The partial parse ignores missing required fields, so a failure here can only come from the
    // bytes themselves.
    EXPECT_FALSE(body.ParsePartialFromString(fromHex(c.hex)));
  }
}

// ---------------------------------------------------------------------------------------------
// Required fields: the strict decode fails at any depth, names the missing path and keeps what it
// read; the partial decode of the same bytes succeeds.

struct StrictCase {
  std::string name;
  std::function<std::unique_ptr<Message>()> make;
  std::string hex;
  // A path as protobuf reports it, with dots between records and a zero-based index for repeated
  // ones, such as "ack_list[1].cmd".
  std::string missing;  // empty: the strict decode succeeds
};

// Nothing in the parameters mentions T, so it must be given at the call. An empty missing argument
// selects the success branch of the test.
template <typename T>
StrictCase strict(std::string name, std::string hex, std::string missing) {
  return {std::move(name), [] { return std::unique_ptr<Message>(std::make_unique<T>()); }, std::move(hex),
          std::move(missing)};
}

// Bytes of a record whose nested parts are built through accessors, so the case does not depend on
// the field numbers of records defined elsewhere in the schema.
template <typename T>
std::string bytesOf(const std::function<void(T&)>& fill) {
  // Returns hex text, the form that strict() expects, and not raw bytes. The record may be
  // incomplete; most callers here leave out a required field on purpose.
  T msg;
  fill(msg);
  return wireHex(msg);
}

std::vector<StrictCase> strictCases() {
  using namespace im_proto;
  std::vector<StrictCase> cases;
  cases.push_back(strict<ClientACKRequestBody>("ack complete", "08 01 10 02", ""));
  cases.push_back(strict<ClientACKRequestBody>("ack with zero start time", "08 00 10 02", ""));
  cases.push_back(strict<ClientACKRequestBody>("ack without cmd", "08 01", "cmd"));
  cases.push_back(strict<ClientACKRequestBody>("ack without start time", "10 02", "start_time_stamp"));
  // The first entry has both fields, the second only "08 03". The index in the expected path shows
  // that the check goes through every entry and does not stop at the first complete one.
  cases.push_back(strict<ClientBatchACKRequestBody>("batch with an incomplete entry", "0a 04 08 01 10 02 0a 02 08 03",
                                                    "ack_list[1].cmd"));
  // Required fields inside a repeated record bind only the entries that exist, so a batch without
  // entries is complete.
  cases.push_back(strict<ClientBatchACKRequestBody>("empty batch", "", ""));
  // The bytes "10 00" set from_source to false. A present optional field does not make up for the
  // missing id.
  cases.push_back(strict<ProfileGetInfoRequestBody>("profile request without userid", "10 00", "userid"));
  cases.push_back(strict<ProfileGetInfoRequestBody>("profile request", "08 01 10 01", ""));
  cases.push_back(strict<ModifyMessageExtRequestBody>("ext request with only a ticket", "1a 00", "message_id"));
  cases.push_back(strict<ModifyMessageExtRequestBody>("ext request complete", "08 00 10 00 1a 00", ""));

  // The body holders descend into these bodies.
  cases.push_back(strict<RequestBody>("request body with incomplete ack", "d2 7d 02 08 03", "client_ack_body.cmd"));
  // The tag d2 7d is 0x52 + 0x7d * 128 = 16082, which is field 2010 with wire type 2. The length
  // grows from 2 to 4 when cmd is added to the body.
  cases.push_back(strict<RequestBody>("request body with complete ack", "d2 7d 04 08 03 10 01", ""));
  // Field 2057 needs a three-byte tag, "ca 80 01", because numbers from 2048 upward no longer fit
  // into two bytes with the three wire type bits. The next 04 is the body length.
  cases.push_back(strict<RequestBody>("request body with incomplete batch", "ca 80 01 04 0a 02 08 03",
                                      "client_batch_ack_body.ack_list[0].cmd"));
  // The profile body is present but empty, and that alone makes the request incomplete. Leaving
  // the body out altogether would not.
  cases.push_back(strict<RequestBody>("request body with incomplete profile", "fa 7d 00", "profile_get_info.userid"));
  cases.push_back(
      strict<RequestBody>("request body with incomplete ext", "aa 7e 02 1a 00", "modify_message_ext_body.message_id"));
  cases.push_back(strict<Request>("request with incomplete ack", bytesOf<Request>([](Request& r) {
                                    // Setting a field through nested mutable_ calls makes every
                                    // record on the way present, so the check goes down from the
                                    // request to the body and then to the acknowledgement.
                                    r.mutable_body()->mutable_client_ack_body()->set_start_time_stamp(3);
                                  }),
                                  "body.client_ack_body.cmd"));
  cases.push_back(strict<Request>("request with complete ack", bytesOf<Request>([](Request& r) {
                                    auto* ack = r.mutable_body()->mutable_client_ack_body();
                                    ack->set_start_time_stamp(3);
                                    ack->set_cmd(1);
                                  }),
                                  ""));

  // Answers: a page is complete only when every nested record it carries is.
  cases.push_back(strict<BroadcastRecvMessageResponseBody>(
      "broadcast page with incomplete reference", bytesOf<BroadcastRecvMessageResponseBody>([](auto& m) {
        // The first message stays empty and is still complete. The fault sits in the second one,
        // so the reported path must carry index 1.
        m.add_messages();
        m.add_messages()->mutable_reference_info()->set_referenced_message_id(1);
      }),
      "messages[1].reference_info.hint"));
  // The page has flags and a cursor but no messages, so there is nothing nested to check.
  cases.push_back(strict<BroadcastRecvMessageResponseBody>("broadcast page with empty list", "10 01 18 05", ""));
  cases.push_back(strict<Response>(
      "response with incomplete broadcast page", bytesOf<Response>([](Response& r) {
        r.mutable_body()->mutable_broadcast_recv_message_body()->add_messages()->mutable_reference_info();
      }),
      "body.broadcast_recv_message_body.messages[0].reference_info.hint"));
  cases.push_back(strict<GetUserConversationListResponseBody>(
      "conversation page with incomplete badge count", bytesOf<GetUserConversationListResponseBody>([](auto& m) {
        // Sets the type and leaves out the count. The response case below does the opposite, so
        // together the two show that both fields are required.
        m.add_list()->add_mute_badge_count_infos()->set_message_type(TYPE_MENTION);
      }),
      "list[0].mute_badge_count_infos[0].badge_count"));
  cases.push_back(strict<Response>("response with incomplete conversation page", bytesOf<Response>([](Response& r) {
                                     r.mutable_body()
                                         ->mutable_get_conversation_list_body()
                                         ->add_list()
                                         ->add_mute_badge_count_infos()
                                         ->set_badge_count(1);
                                   }),
                                   "body.get_conversation_list_body.list[0].mute_badge_count_infos[0].message_type"));
  cases.push_back(strict<GetUserConversationListResponseBody>("conversation page complete",
                                                              bytesOf<GetUserConversationListResponseBody>([](auto& m) {
                                                                auto* info = m.add_list()->add_mute_badge_count_infos();
                                                                info->set_message_type(TYPE_MENTION);
                                                                // A count of zero is enough to satisfy the
                                                                // requirement, because being set is what matters and
                                                                // not the value.
                                                                info->set_badge_count(0);
                                                                m.set_has_more(true);
                                                              }),
                                                              ""));
  return cases;
}

TEST(ImApiFeaturesWire, StrictDecodeChecksRequiredFields) {
  for (const auto& c : strictCases()) {
    SCOPED_TRACE(c.name);
    const std::string bytes = fromHex(c.hex);
    auto strictMsg = c.make();
    if (c.missing.empty()) {
      // Complete records must also write back the same bytes, so a case listed as successful
      // cannot silently lose a field.
      EXPECT_TRUE(strictMsg->ParseFromString(bytes));
      EXPECT_EQ(wireHex(*strictMsg), c.hex);
      continue;
    }
    EXPECT_FALSE(strictMsg->ParseFromString(bytes));
    // A substring search, because the error text may list several missing fields at once. The
    // expected path therefore needs to be contained in the text but not to be all of it.
    EXPECT_NE(strictMsg->InitializationErrorString().find(c.missing), std::string::npos)
        << strictMsg->InitializationErrorString();
    // What was read stays in the record, so it writes back the same bytes.
    EXPECT_EQ(wireHex(*strictMsg), c.hex);

    // A new record is used because strictMsg already holds the parsed data, and the partial result
    // should stand on its own.
    auto partial = c.make();
    EXPECT_TRUE(partial->ParsePartialFromString(bytes));
    // The partial parse reports success although the record is incomplete, so a caller that uses
    // it has to test IsInitialized() itself.
    EXPECT_FALSE(partial->IsInitialized());
    EXPECT_EQ(wireHex(*partial), c.hex);
  }
}

// Field-less bodies inside the holders are still present on the wire.
TEST(ImApiFeaturesWire, EmptyBodiesInHoldersAreWritten) {
  // Each body below is only touched through its mutable_ accessor. The tag e2 7e is 98 + 126 * 128
  // = 16226, field 2028 with a length, followed by the zero length.
  im_proto::RequestBody request;
  request.mutable_get_conversation_audit_unread_body();
  EXPECT_EQ(wireHex(request), "e2 7e 00");
  // Without clearing, the body from the previous step would still be present and its bytes would
  // precede the next ones.
  request.Clear();
  request.mutable_clear_conversation_audit_unread_body();
  EXPECT_EQ(wireHex(request), "ea 7e 00");
  request.Clear();
  // The answer holder uses the same tag, "ca 7d", for its broadcast counter body, as the table
  // below shows.
  request.mutable_broadcast_user_counter_body();
  EXPECT_EQ(wireHex(request), "ca 7d 00");

  struct Case {
    std::string name;
    // Marks one body as present in the holder it is given and sets nothing inside it.
    std::function<void(im_proto::ResponseBody&)> fill;
    std::string hex;
  };
  // Numbers below 2048 give two-byte tags, such as "c2 7e" for field 2024. "d2 80 01" for join
  // voip is field 2058 and takes three.
  const std::vector<Case> cases = {
      {"ack", [](auto& b) { b.mutable_client_ack_body(); }, "d2 7d 00"},
      {"batch ack", [](auto& b) { b.mutable_client_batch_ack_body(); }, "ca 80 01 00"},
      {"heartbeat", [](auto& b) { b.mutable_channel_heartbeat_body(); }, "f2 7d 00"},
      {"join voip", [](auto& b) { b.mutable_join_voip_body(); }, "d2 80 01 00"},
      {"broadcast counter", [](auto& b) { b.mutable_broadcast_user_counter_body(); }, "ca 7d 00"},
      {"apply", [](auto& b) { b.mutable_send_conversation_apply_body(); }, "c2 7e 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh holder for each case, so exactly one body is present when the bytes are compared.
    im_proto::ResponseBody body;
    c.fill(body);
    EXPECT_EQ(wireHex(body), c.hex);
    im_proto::ResponseBody back;
    // The strict parse has to accept these bytes, which also shows that none of these answer
    // bodies has a required field.
    ASSERT_TRUE(back.ParseFromString(fromHex(c.hex)));
    EXPECT_EQ(wireHex(back), c.hex);
  }
}

}  // namespace
