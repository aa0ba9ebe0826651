/*
 * Reads a relation page with the JSON library's SAX interface straight into Contact records,
 * without building a document tree, and picks the action out of a business payload the same way.
 * readRelationPage hands the text to PageReader, whose stack of frames says what the next value
 * belongs to; the kFields table maps an entry's keys to Contact members. A value of the wrong kind
 * is noted as a Refusal and costs its entry once that entry closes, not the page. Along the way
 * the reader keeps a running estimate of the memory held and stops the parse when it passes the
 * limit. A handler stops the parse by returning false.
 */
#include "sdk/contact/relation_reader.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <new>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/json_serializer.h"
#include "sdk/contact/contact_utils.h"
#include "sdk/model/web_payload_json.h"

namespace wevra {

namespace {

using Json = nlohmann::json;
using Kind = Json::value_t;

// Counts down in beginEntry_: while it is above zero, starting a record throws instead of
// allocating.
std::atomic<uint64_t> recordAllocationsToFail{0};

// ---- What the page reader holds, estimated as the allocator hands it out ----

constexpr uint64_t kBlockOverheadBytes = 16;

// Adds the block overhead and rounds up to a multiple of 16: 24 bytes count as 48, 33 bytes as 64.
// Zero stays zero, since an empty list or text holds no block.
constexpr uint64_t blockBytes(uint64_t bytes) { return bytes == 0 ? 0 : (bytes + kBlockOverheadBytes + 15) / 16 * 16; }

// The capacity of an empty string is what fits inside the object itself, so a text within it costs
// no heap. Beyond that the capacity counts, not the length, plus one for the terminator: a
// capacity of 30 gives blockBytes(31), which is 48.
uint64_t textHeapBytes(const std::string& text) {
  static const size_t kInlineChars = std::string().capacity();
  return text.capacity() > kInlineChars ? blockBytes(text.capacity() + 1) : 0;
}

// make_shared puts the record and its two counts in one block.
constexpr uint64_t kRecordBytes = blockBytes(sizeof(Contact) + 2 * sizeof(void*));
// The parser keeps the raw and the decoded text of the longest token so far, each in a buffer grown by
// doubling, until the parse ends.
constexpr uint64_t kParserBytesPerTokenByte = 4;

template <class T>
uint64_t listHeapBytes(const std::vector<T>& list) {
  // Reserved slots count as well as used ones. Heap held by the elements themselves is not
  // included; the callers add it.
  return blockBytes(list.capacity() * sizeof(T));
}

// The JSON library's own names of the kinds, as its errors print them.
const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::null:
      return "null";
    case Kind::object:
      return "object";
    case Kind::array:
      return "array";
    case Kind::string:
      return "string";
    case Kind::boolean:
      return "boolean";
    case Kind::binary:
      return "binary";
    case Kind::discarded:
      return "discarded";
    // Integer, unsigned and float share one name here.
    default:
      return "number";
  }
}

// Booleans are not included; setField_ admits them separately for the numeric fields, while the
// role id list refuses them.
bool isNumber(Kind kind) {
  return kind == Kind::number_integer || kind == Kind::number_unsigned || kind == Kind::number_float;
}

// One scalar of the text; only the member of its kind is set.
struct Scalar {
  Kind kind = Kind::null;
  bool boolean = false;
  int64_t integer = 0;
  uint64_t unsignedInteger = 0;
  double real = 0.0;
  // Points at the parser's own string, which is valid only during the callback, so a text that is
  // kept must be copied.
  const std::string* text = nullptr;

  // The value as the model's readers see it: a JSON scalar holds no heap.
  Json asJson() const {
    // A string ends up as null here like any other kind not listed, so callers check for a number
    // or boolean before converting.
    switch (kind) {
      case Kind::boolean:
        return Json(boolean);
      case Kind::number_integer:
        return Json(integer);
      case Kind::number_unsigned:
        return Json(unsignedInteger);
      case Kind::number_float:
        return Json(real);
      default:
        return Json();
    }
  }
};

// What the contact reader's type_error would say of a value of the wrong kind.
struct Refusal {
  enum class Want : uint8_t { kNothing, kText, kNumber, kBoolean, kArray, kObject };
  // kNothing marks an empty slot; the bool conversion below tests for it, so assigning {}
  // withdraws a refusal.
  Want want = Want::kNothing;
  Kind found = Kind::null;

  explicit operator bool() const { return want != Want::kNothing; }
  std::string text() const {
    // A wrong container around the members has its own error number and wording. An entry that is
    // the number 5 reports "cannot use value() with number", while a nickname of 5 reports "type
    // must be string, but is number".
    if (want == Want::kObject) {
      return Json::type_error::create(306, std::string("cannot use value() with ") + kindName(found), nullptr).what();
    }
    const char* wanted = want == Want::kText      ? "string"
                         : want == Want::kNumber  ? "number"
                         : want == Want::kBoolean ? "boolean"
                                                  : "array";
    return Json::type_error::create(302, std::string("type must be ") + wanted + ", but is " + kindName(found), nullptr)
        .what();
  }
};

// The keys of a contact object, in the order the contact reader reads them: it reports the first
// failure in this order.
enum class Shape : uint8_t { kText, kInt32, kInt64, kBoolean, kAvatar, kIds };

// At most one member pointer is set, the one matching the shape. kBoolean and kIds have none:
// their single Contact members are written by name in setField_, openField_ and scalar_.
struct ContactField {
  std::string_view key;
  Shape shape;
  std::string Contact::*text = nullptr;
  int32_t Contact::*int32 = nullptr;
  int64_t Contact::*int64 = nullptr;
  AvatarUrl Contact::*avatar = nullptr;
};

// A row's index is the field's id in Frame::member and refusals_, and its rank when errors are
// reported. Moving a row therefore changes which error an entry reports, and the index constants
// below must follow.
constexpr std::array<ContactField, 29> kFields = {{
    {"uid", Shape::kText, &Contact::uid},
    {"nickname", Shape::kText, &Contact::nickname},
    {"signature", Shape::kText, &Contact::signature},
    // Also originalCustomID.
    {"unique_id", Shape::kText, &Contact::customID},
    {"custom_verify", Shape::kText, &Contact::customVerifyInfo},
    {"weiboVerifyInfo", Shape::kText, &Contact::weiboVerifyInfo},
    {"verification_type", Shape::kInt32, nullptr, &Contact::verificationType},
    {"has_e_account_role", Shape::kInt32, nullptr, &Contact::hasEAccountRole},
    {"latestChatTimestamp", Shape::kInt64, nullptr, nullptr, &Contact::latestChatTimestamp},
    {"follow_status", Shape::kInt32, nullptr, &Contact::followStatus},
    {"is_cf", Shape::kInt32, nullptr, &Contact::closeFriendsStatus},
    {"follower_status", Shape::kInt32, nullptr, &Contact::followerStatus},
    {"blockStatus", Shape::kInt32, nullptr, &Contact::blockStatus},
    {"short_id", Shape::kText, &Contact::shortID},
    {"commerce_user_level", Shape::kInt32, nullptr, &Contact::commerceUserLevel},
    {"sec_uid", Shape::kText, &Contact::secUserID},
    {"contact_name", Shape::kText, &Contact::contactName},
    {"can_share_message", Shape::kInt32, nullptr, &Contact::mtShareable},
    {"rec_type", Shape::kInt32, nullptr, &Contact::recType},
    {"lastUpdateTimestamp", Shape::kInt64, nullptr, nullptr, &Contact::lastUpdateTimestamp},
    {"enterprise_verify_reason", Shape::kText, &Contact::enterpriseVerifyInfo},
    {"liveSPName", Shape::kText, &Contact::liveSPName},
    {"liveSPAvatar", Shape::kText, &Contact::liveSPAvatar},
    {"imageSendExempt", Shape::kBoolean},
    {"avatar_small", Shape::kAvatar, nullptr, nullptr, nullptr, &Contact::avatar_small},
    {"avatar_thumb", Shape::kAvatar, nullptr, nullptr, nullptr, &Contact::avatar_thumb},
    {"roleTagStr", Shape::kText, &Contact::roleTagStr},
    {"remark_name", Shape::kText, &Contact::remarkName},
    {"im_role_ids", Shape::kIds},
}};
constexpr uint8_t kUniqueIdField = 3;
constexpr uint8_t kAvatarFields[2] = {24, 25};  // small, thumb
constexpr uint8_t kRoleIdsField = 28;
// One past the last index, 29 for the 29 rows, so it can never be mistaken for a field.
constexpr uint8_t kNoField = kFields.size();
static_assert(kFields[kUniqueIdField].key == "unique_id" && kFields[kAvatarFields[0]].key == "avatar_small" &&
              kFields[kAvatarFields[1]].key == "avatar_thumb" && kFields[kRoleIdsField].key == "im_role_ids");

// The match is exact, case included. An unlisted key gives kNoField and its value is ignored,
// whatever its kind.
uint8_t fieldOf(std::string_view key) {
  for (uint8_t i = 0; i < kFields.size(); ++i) {
    if (kFields[i].key == key) {
      return i;
    }
  }
  return kNoField;
}

// The members of the page object that are read; anything else is stepped over.
enum PageMember : uint8_t { kStatusCode, kHasMore, kMinTime, kMaxTime, kFollowingsMember, kOtherMember };

PageMember pageMemberOf(std::string_view key) {
  if (key == "status_code") return kStatusCode;
  if (key == "has_more") return kHasMore;
  if (key == "min_time") return kMinTime;
  if (key == "max_time") return kMaxTime;
  if (key == "followings") return kFollowingsMember;
  return kOtherMember;
}

enum AvatarMember : uint8_t { kUri, kUrlList, kOtherAvatarMember };

// Paging members read as the page's other readers read them: an integer of either sign, else 0.
int64_t pagingValue(const Scalar& value) {
  // The parser reports non-negative integers as unsigned and negative ones as integer, hence two
  // cases. A float, text, boolean, null or container gives 0. An unsigned value above the signed
  // range wraps: 18446744073709551615 becomes -1.
  switch (value.kind) {
    case Kind::number_integer:
      return value.integer;
    case Kind::number_unsigned:
      return static_cast<int64_t>(value.unsignedInteger);
    default:
      return 0;
  }
}

// The SAX handler of a relation page. Containers nobody reads are stepped over by counting their
// brackets; the stack of the containers that are read is at most a few levels deep.
class PageReader {
 public:
  // The body counts as held memory from the start, and the limit is derived from its size. The
  // page is written in place during the parse, so it must outlive the reader.
  PageReader(std::string_view body, RelationPage& page)
      : page_(page), heldBytes_(body.size()), limitBytes_(kRelationPageMemoryBound.limitFor(body.size())) {}

  // Tells a parse stopped for its cost from one stopped by bad text, since both end with a false
  // return.
  bool tooCostly() const { return tooCostly_; }

  bool null() { return scalar_(Scalar{Kind::null}); }
  bool boolean(bool value) {
    Scalar s{Kind::boolean};
    s.boolean = value;
    return scalar_(s);
  }
  bool number_integer(Json::number_integer_t value) {
    Scalar s{Kind::number_integer};
    s.integer = value;
    return scalar_(s);
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    Scalar s{Kind::number_unsigned};
    s.unsignedInteger = value;
    return scalar_(s);
  }
  bool number_float(Json::number_float_t value, const Json::string_t& /*text*/) {
    Scalar s{Kind::number_float};
    s.real = value;
    return scalar_(s);
  }
  bool string(Json::string_t& value) {
    // Noted before it is known whether the value is read, because the parser has buffered the
    // token either way.
    noteToken_(value.size());
    Scalar s{Kind::string};
    s.text = &value;
    return scalar_(s);
  }
  bool binary(Json::binary_t& /*value*/) { return true; }  // JSON text has none
  bool start_object(std::size_t /*size*/) { return open_(Kind::object); }
  bool start_array(std::size_t /*size*/) { return open_(Kind::array); }
  bool key(Json::string_t& name) {
    noteToken_(name.size());
    // Keys inside a stepped-over container mean nothing to the frame below it; only their length
    // is charged.
    if (skipDepth_ > 0) {
      return checkCost_();
    }
    // There is a frame here: a key comes after its object was opened, and the root object has
    // pushed the page frame.
    Frame& top = frames_.back();
    switch (top.role) {
      case Role::kPage:
        top.member = pageMemberOf(name);
        break;
      case Role::kEntry:
        top.member = fieldOf(name);
        if (top.member != kNoField) {
          // Of a repeated key the last value counts, as in the contact reader's object.
          refusals_[top.member] = {};
        }
        break;
      case Role::kAvatar:
        top.member = name == "uri" ? kUri : name == "url_list" ? kUrlList : kOtherAvatarMember;
        // A repeated uri or url_list withdraws the refusal of the earlier value, as for the
        // entry's own keys.
        if (top.member != kOtherAvatarMember) {
          avatarRefusal_(top.avatar, static_cast<AvatarMember>(top.member)) = {};
        }
        break;
      default:
        break;
    }
    return checkCost_();
  }
  bool end_object() { return close_(); }
  bool end_array() { return close_(); }
  // The parser's message is dropped, since readRelationPage reports nothing but the kind of
  // failure.
  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*lastToken*/, const Exception& /*error*/) {
    return false;
  }

 private:
  // What an open container is being read as. A container without a role is counted in skipDepth_
  // instead of getting a frame.
  enum class Role : uint8_t { kPage, kFollowings, kEntry, kAvatar, kUrlList, kRoleIds };
  struct Frame {
    Role role;
    uint8_t member = kNoField;  // of an object: what its next value is
    uint8_t avatar = 0;         // of an avatar and its url list: 0 small, 1 thumb
  };
  struct AvatarRefusals {
    Refusal uri;
    Refusal urlList;
  };

  bool open_(Kind kind) {
    // Frames and stepped-over containers together are all the open ones. The text may nest exactly
    // kMaxJsonDepth levels; opening one more fails the page.
    if (frames_.size() + skipDepth_ >= static_cast<size_t>(Tavrin::kMaxJsonDepth)) {
      return false;  // as deep a text is no JSON to the library's other readers either
    }
    if (skipDepth_ > 0) {
      ++skipDepth_;
      return true;
    }
    if (frames_.empty()) {
      if (kind != Kind::object) {
        return false;
      }
      frames_.push_back({Role::kPage});
      return true;
    }
    // This reference dangles once frames_ grows, so the pushes below return at once instead of
    // touching top again.
    Frame& top = frames_.back();
    switch (top.role) {
      case Role::kPage:
        if (top.member == kFollowingsMember) {
          // The kind is recorded before any entry is read. An object here marks the page kNotAList
          // and is then stepped over like any unread container.
          restartFollowings_(kind == Kind::array ? RelationPage::Followings::kList
                                                 : RelationPage::Followings::kNotAList);
          if (kind == Kind::array) {
            frames_.push_back({Role::kFollowings});
            return true;
          }
        } else {
          // The Scalar carries the kind alone, so a paging member holding a container is set to 0
          // and the content is stepped over.
          setPagingMember_(static_cast<PageMember>(top.member), Scalar{kind});
        }
        break;
      case Role::kFollowings:
        // Counted before the kind is looked at, so entries covers the refused ones too.
        ++page_.entries;
        if (kind == Kind::object) {
          if (!beginEntry_()) {
            return false;
          }
          frames_.push_back({Role::kEntry});
          return true;
        }
        refuseEntry_({Refusal::Want::kObject, kind});
        break;
      case Role::kEntry:
        if (top.member == kNoField) {
          break;
        }
        return openField_(top.member, kind);
      case Role::kAvatar:
        if (top.member == kUrlList && kind == Kind::array) {
          (entry_.get()->*kFields[avatarField_(top.avatar)].avatar).url_list.clear();
          frames_.push_back({Role::kUrlList, kNoField, top.avatar});
          return true;
        }
        // A uri opened as any container, or a url_list opened as an object, is refused; a url_list
        // array was handled above.
        if (top.member != kOtherAvatarMember) {
          avatarRefusal_(top.avatar, static_cast<AvatarMember>(top.member)) = {
              top.member == kUri ? Refusal::Want::kText : Refusal::Want::kArray, kind};
        }
        break;
      case Role::kUrlList:
        // The bad element does not stop the list: it is stepped over and later urls are still
        // added, though the entry is refused at its end.
        firstRefusal_(avatarRefusals_[top.avatar].urlList, {Refusal::Want::kText, kind});
        break;
      case Role::kRoleIds:
        firstRefusal_(refusals_[roleIdsField_()], {Refusal::Want::kNumber, kind});
        break;
    }
    // Reached by the containers that got no frame. From here until the matching close their
    // content is ignored apart from token sizes.
    ++skipDepth_;
    return true;
  }

  // Handles a container given as the value of a known contact key. An object for an avatar and an
  // array for the role ids are read; anything else is stepped over, with a refusal except for the
  // role ids.
  bool openField_(uint8_t field, Kind kind) {
    const ContactField& slot = kFields[field];
    switch (slot.shape) {
      case Shape::kAvatar:
        if (kind == Kind::object) {
          const uint8_t avatar = field == kAvatarFields[0] ? 0 : 1;
          // A repeated avatar starts afresh, members and refusals alike. What the earlier one was
          // charged stays in entryBytes_, so the estimate then errs on the high side.
          entry_.get()->*slot.avatar = AvatarUrl();
          avatarRefusals_[avatar] = {};
          frames_.push_back({Role::kAvatar, kOtherAvatarMember, avatar});
          return true;
        }
        refusals_[field] = {Refusal::Want::kObject, kind};
        break;
      case Shape::kIds:
        // Anything but an array leaves the list as it was: empty, since a later key replaces an earlier.
        entry_->im_role_ids.clear();
        if (kind == Kind::array) {
          frames_.push_back({Role::kRoleIds});
          return true;
        }
        break;
      case Shape::kText:
        refusals_[field] = {Refusal::Want::kText, kind};
        break;
      case Shape::kInt32:
      case Shape::kInt64:
        refusals_[field] = {Refusal::Want::kNumber, kind};
        break;
      case Shape::kBoolean:
        refusals_[field] = {Refusal::Want::kBoolean, kind};
        break;
    }
    ++skipDepth_;
    return true;
  }

  // A close inside a stepped-over container must be counted off first; otherwise it would pop the
  // frame of the container around it.
  bool close_() {
    if (skipDepth_ > 0) {
      --skipDepth_;
      return true;
    }
    // Copied before the pop, which destroys the frame. Closing an entry settles it through
    // endEntry_; the other roles have written their values already.
    const Role role = frames_.back().role;
    frames_.pop_back();
    if (role == Role::kEntry) {
      endEntry_();
    }
    return checkCost_();
  }

  bool scalar_(const Scalar& value) {
    if (skipDepth_ > 0) {
      return checkCost_();
    }
    if (frames_.empty()) {
      return false;  // a page is an object
    }
    Frame& top = frames_.back();
    switch (top.role) {
      case Role::kPage:
        if (top.member == kFollowingsMember) {
          // A null list is told apart from a value of the wrong kind, so the caller can treat the
          // two differently.
          restartFollowings_(value.kind == Kind::null ? RelationPage::Followings::kNull
                                                      : RelationPage::Followings::kNotAList);
        } else {
          setPagingMember_(static_cast<PageMember>(top.member), value);
        }
        break;
      case Role::kFollowings:
        ++page_.entries;
        // A scalar in the list is a refused entry without a record; beginEntry_ is not run for it.
        refuseEntry_({Refusal::Want::kObject, value.kind});
        break;
      case Role::kEntry:
        if (top.member != kNoField) {
          setField_(top.member, value);
        }
        break;
      case Role::kAvatar: {
        AvatarUrl& avatar = entry_.get()->*kFields[avatarField_(top.avatar)].avatar;
        if (top.member == kUri) {
          // As with the contact's own texts, null is a wrong kind: a uri of null refuses the
          // entry, while an absent uri does not.
          if (value.kind == Kind::string) {
            setText_(avatar.uri, *value.text);
          } else {
            avatarRefusals_[top.avatar].uri = {Refusal::Want::kText, value.kind};
          }
        } else if (top.member == kUrlList) {
          avatarRefusals_[top.avatar].urlList = {Refusal::Want::kArray, value.kind};
        }
        break;
      }
      case Role::kUrlList: {
        if (value.kind != Kind::string) {
          firstRefusal_(avatarRefusals_[top.avatar].urlList, {Refusal::Want::kText, value.kind});
          break;
        }
        auto& urls = (entry_.get()->*kFields[avatarField_(top.avatar)].avatar).url_list;
        // Measured around the push, because only growth of the capacity costs list memory. The
        // url's own heap is added on top.
        const uint64_t before = listHeapBytes(urls);
        urls.push_back(*value.text);
        entryBytes_ += listHeapBytes(urls) - before + textHeapBytes(urls.back());
        break;
      }
      case Role::kRoleIds: {
        // Booleans are no ids.
        if (!isNumber(value.kind)) {
          firstRefusal_(refusals_[roleIdsField_()], {Refusal::Want::kNumber, value.kind});
          break;
        }
        auto& ids = entry_->im_role_ids;
        // Charges the growth alone: when the capacity goes from 4 to 8 ids, the estimate goes from
        // 48 to 80 bytes and 32 are added.
        const uint64_t before = listHeapBytes(ids);
        ids.push_back(model_json::toInt64(value.asJson(), /*allowBool=*/false));
        entryBytes_ += listHeapBytes(ids) - before;
        break;
      }
    }
    // The check follows the store, so the estimate can pass the limit by the value just kept
    // before the parse stops.
    return checkCost_();
  }

  // Stores a scalar in the entry's field, or notes a refusal and leaves the field alone. A present
  // null is a wrong kind for all shapes but kIds, so "nickname": null refuses the entry while a
  // missing nickname does not.
  void setField_(uint8_t field, const Scalar& value) {
    const ContactField& slot = kFields[field];
    Contact& contact = *entry_;
    switch (slot.shape) {
      case Shape::kText:
        if (value.kind != Kind::string) {
          refusals_[field] = {Refusal::Want::kText, value.kind};
          return;
        }
        setText_(contact.*slot.text, *value.text);
        // One key fills two members, and each copy is charged separately.
        if (field == kUniqueIdField) {
          setText_(contact.originalCustomID, *value.text);
        }
        return;
      case Shape::kInt32:
      case Shape::kInt64:
        // A boolean is accepted for the numeric fields, unlike in im_role_ids.
        if (!isNumber(value.kind) && value.kind != Kind::boolean) {
          refusals_[field] = {Refusal::Want::kNumber, value.kind};
          return;
        }
        if (slot.shape == Shape::kInt32) {
          // The low 32 bits, as the contact reader keeps them.
          contact.*slot.int32 = static_cast<int32_t>(model_json::toInt64(value.asJson(), /*allowBool=*/true));
        } else {
          contact.*slot.int64 = model_json::toInt64(value.asJson(), /*allowBool=*/true);
        }
        return;
      case Shape::kBoolean:
        // The reverse does not hold: a 0 or 1 here refuses the entry.
        if (value.kind != Kind::boolean) {
          refusals_[field] = {Refusal::Want::kBoolean, value.kind};
          return;
        }
        contact.imageSendExempt = value.boolean;
        return;
      case Shape::kAvatar:
        refusals_[field] = {Refusal::Want::kObject, value.kind};
        return;
      case Shape::kIds:
        // No refusal: an im_role_ids of null or text leaves the entry valid with an empty list.
        contact.im_role_ids.clear();
        return;
    }
  }

  void setText_(std::string& field, const std::string& text) {
    // The old charge comes off before the assignment, which may change the capacity. A text
    // replaced by a repeated key is thus counted once.
    entryBytes_ -= textHeapBytes(field);
    field.assign(text);
    entryBytes_ += textHeapBytes(field);
  }

  // Each call overwrites, so the last of a repeated member counts, even when it reads as 0. Unread
  // members end in the default case.
  void setPagingMember_(PageMember member, const Scalar& value) {
    switch (member) {
      case kStatusCode:
        page_.statusCode = pagingValue(value);
        break;
      case kHasMore:
        page_.hasMore = pagingValue(value);
        break;
      case kMinTime:
        page_.minTime = pagingValue(value);
        break;
      case kMaxTime:
        page_.maxTime = pagingValue(value);
        break;
      default:
        break;
    }
  }

  // A repeated "followings" replaces what the earlier one brought.
  void restartFollowings_(RelationPage::Followings kind) {
    // Swapping with an empty vector frees the slots as well as the records. A clear() would keep
    // the slots while keptBytes_ drops to 0, and the estimate would be too low.
    std::vector<std::shared_ptr<Contact>>().swap(page_.followings);
    keptBytes_ = 0;
    page_.followingsKind = kind;
    page_.entries = 0;
    page_.skipped = 0;
    page_.firstError.clear();
  }

  bool beginEntry_() {
    // Takes one from the test counter without ever going below zero. A failed exchange reloads
    // left, so the loop ends if another thread used up the last one. With a count of 2 the next
    // two records throw, and the exception leaves through readRelationPage.
    for (uint64_t left = recordAllocationsToFail.load(); left > 0;) {
      if (recordAllocationsToFail.compare_exchange_weak(left, left - 1)) {
        throw std::bad_alloc();
      }
    }
    entry_ = std::make_shared<Contact>();
    // The two refusal arrays are reused for all entries; a leftover would refuse the next record
    // for its predecessor's fault.
    refusals_.fill({});
    avatarRefusals_.fill({});
    entryBytes_ = kRecordBytes;
    return checkCost_();
  }

  // Decides the entry after all its keys, since a later duplicate may have withdrawn a refusal.
  // The scan follows table order, not text order: with remark_name (27) and nickname (1) both
  // wrong, the nickname is reported. Inside an avatar the uri comes before the url list.
  void endEntry_() {
    Refusal first;
    for (uint8_t field = 0; field < kFields.size() && !first; ++field) {
      first = refusals_[field];
      if (!first && kFields[field].shape == Shape::kAvatar) {
        const AvatarRefusals& inner = avatarRefusals_[field == kAvatarFields[0] ? 0 : 1];
        first = inner.uri ? inner.uri : inner.urlList;
      }
    }
    if (first) {
      // The refused record is freed, so its charge is dropped with it.
      entry_.reset();
      entryBytes_ = 0;
      refuseEntry_(first);
      return;
    }
    auto& list = page_.followings;
    const uint64_t before = listHeapBytes(list);
    list.push_back(std::move(entry_));
    // The record's charge moves from the entry to the page, plus any growth of the list.
    // entryBytes_ is then zeroed so the record is not counted twice.
    keptBytes_ += entryBytes_ + listHeapBytes(list) - before;
    entryBytes_ = 0;
  }

  void refuseEntry_(const Refusal& refusal) {
    // All refusals are counted, but the error text is built for the first alone.
    if (++page_.skipped == 1) {
      page_.firstError = refusal.text();
    }
  }

  static void firstRefusal_(Refusal& slot, const Refusal& refusal) {
    // Within an array the first bad element is reported, whereas for a repeated key the last value
    // decides.
    if (!slot) {
      slot = refusal;
    }
  }

  Refusal& avatarRefusal_(uint8_t avatar, AvatarMember member) {
    return member == kUri ? avatarRefusals_[avatar].uri : avatarRefusals_[avatar].urlList;
  }
  static uint8_t avatarField_(uint8_t avatar) { return kAvatarFields[avatar]; }
  static uint8_t roleIdsField_() { return kRoleIdsField; }

  void noteToken_(size_t chars) {
    // A maximum, not a sum, as the parser reuses its buffers. A token of 99 characters sets 400,
    // and shorter tokens after it leave that unchanged.
    parserBytes_ = std::max<uint64_t>(parserBytes_, kParserBytesPerTokenByte * (chars + 1));
  }

  bool checkCost_() {
    // An estimate equal to the limit still passes. Returning false is what ends the parse; the
    // flag tells readRelationPage why.
    if (heldBytes_ + keptBytes_ + entryBytes_ + parserBytes_ > limitBytes_) {
      tooCostly_ = true;
      return false;
    }
    return true;
  }

  RelationPage& page_;
  // The open containers being read, outermost first; the last one receives the next value.
  std::vector<Frame> frames_;
  size_t skipDepth_ = 0;  // open containers inside one that is stepped over
  // Set from beginEntry_ to endEntry_. The entry, avatar, url list and role id frames exist only
  // in that span, so their handlers use it without a null check.
  std::shared_ptr<Contact> entry_;
  std::array<Refusal, kFields.size()> refusals_;
  std::array<AvatarRefusals, 2> avatarRefusals_;
  const uint64_t heldBytes_;
  const uint64_t limitBytes_;
  uint64_t keptBytes_ = 0;   // the records kept and the list's slots
  uint64_t entryBytes_ = 0;  // the record being read
  uint64_t parserBytes_ = 0;
  bool tooCostly_ = false;
};

// The SAX handler of a business payload: only the root object's "action" is kept.
class ActionReader {
 public:
  // A root that is an array or a scalar gives 0, as does an object without the key.
  int64_t action() const { return rootIsObject_ ? action_ : 0; }
  const std::string& error() const { return error_; }

  bool null() { return value_(0); }
  bool boolean(bool /*value*/) { return value_(0); }
  bool number_integer(Json::number_integer_t value) { return value_(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return value_(static_cast<int64_t>(value)); }
  bool number_float(Json::number_float_t /*value*/, const Json::string_t& /*text*/) { return value_(0); }
  bool string(Json::string_t& /*value*/) { return value_(0); }
  bool binary(Json::binary_t& /*value*/) { return value_(0); }
  bool start_object(std::size_t /*size*/) {
    // Depth 0 means the root. A deeper object may be the value of "action", which then reads as 0.
    if (depth_ == 0) {
      rootIsObject_ = true;
    } else {
      (void)value_(0);
    }
    return enter_();
  }
  bool start_array(std::size_t /*size*/) {
    (void)value_(0);
    return enter_();
  }
  bool key(Json::string_t& name) {
    // Depth 1 is the root object's own level: in {"data":{"action":3},"action":2} the inner key is
    // passed over and the result is 2. Of a repeated key the last value wins.
    actionNext_ = depth_ == 1 && name == "action";
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*lastToken*/, const Exception& error) {
    // Goes through jsonErrorWithoutInput because this text is handed to the caller, and the
    // payload must not be quoted in it.
    error_ = jsonErrorWithoutInput(error);
    return false;
  }

 private:
  bool value_(int64_t value) {
    // The flag is cleared by the first value after the key, so the content of a container cannot
    // be taken for the action: {"action":[7]} reads as 0, not 7.
    if (actionNext_) {
      action_ = value;
      actionNext_ = false;
    }
    return true;
  }
  // Refused as the library's bounded parse refuses it.
  bool enter_() {
    if (++depth_ <= Tavrin::kMaxJsonDepth) {
      return true;
    }
    // The parser reports only its own errors to parse_error, not a handler's false, so the message
    // has to be set here.
    return parse_error(0, std::string(),
                       Json::parse_error::create(101, 0,
                                                 "syntax error while parsing value - nesting deeper than " +
                                                     std::to_string(Tavrin::kMaxJsonDepth) + " levels",
                                                 nullptr));
  }

  int depth_ = 0;
  bool rootIsObject_ = false;
  bool actionNext_ = false;
  int64_t action_ = 0;
  std::string error_;
};

}  // namespace

RelationPageRead readRelationPage(std::string_view body, RelationPage& page) {
  // Cleared first, so nothing of an earlier page mixes in. The same reset after a failed parse
  // drops the records read before the failure, so a caller sees a full page or an empty one.
  // Refused entries do not fail the page.
  page = RelationPage();
  PageReader reader(body, page);
  if (Json::sax_parse(body, &reader, Json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false)) {
    return RelationPageRead::kPage;
  }
  page = RelationPage();
  return reader.tooCostly() ? RelationPageRead::kTooCostly : RelationPageRead::kNotAPage;
}

// Valid JSON returns true even without an action, which then reads as 0, and leaves error
// untouched. Bad or too deeply nested text returns false with action 0 and the reason in error.
bool readRelationChangeAction(std::string_view payload, int64_t& action, std::string& error) {
  ActionReader reader;
  if (!Json::sax_parse(payload, &reader, Json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false)) {
    action = 0;
    error = reader.error();
    return false;
  }
  action = reader.action();
  return true;
}

// Replaces whatever count was left; 0 turns the failures off.
void failRelationRecordAllocationsForTesting(uint64_t count) { recordAllocationsToFail.store(count); }

}  // namespace wevra
