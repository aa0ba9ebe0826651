// The instance's contact and search operations: each copies its arguments into a misc-pool task; the
// contact service and the search service do the work there.
#include <utility>

#include "imbiz.pb.h"
#include "sdk/contact/contact_manager.h"
#include "sdk/contact/fts_manager.h"
#include "sdk/core/core_context.h"
#include "sdk/core/threadpool_manager.h"
#include "sdk/event/event_bus.h"
#include "sdk/event/pb_convert.h"

namespace wevra {

// Serves the host's contact reads, contact saves and searches on the misc pool. The tasks look
// their service up when they run, not when they are posted, and a read goes on with an empty
// result when there is none. Single and limited reads are converted to a protobuf record that
// answerRecord_ sends under reqId. The full list leaves as an event on the bus instead, and a
// search hands reqId on to FTSManager.
std::shared_ptr<ContactManager> CoreCtx::getContactManager() {
  return resolve<ContactManager>(ServiceIdentity::kContactManager);
}

void CoreCtx::getContact(int64_t reqId, const std::string& userId) {
  postInMisc_([this, reqId, userId] {
    std::shared_ptr<Contact> found;
    if (auto contacts = getContactManager()) {
      found = contacts->getContact(userId);
    }
    auto record = std::make_shared<ImBiz::Contact>();
    // Runs for a null contact too, so a user that is not stored still gets an answer to reqId.
    convert(found, record.get());
    answerRecord_(reqId, record, &ImBiz::ImCallbackResp::set_allocated_contact);
  });
}

void CoreCtx::getFriendsWithLimits(int64_t reqId, int32_t limit) {
  postInMisc_([this, reqId, limit] {
    std::vector<std::shared_ptr<Contact>> friends;
    if (auto contacts = getContactManager()) {
      friends = contacts->getFriendsWithLimits(limit);
    }
    auto record = std::make_shared<ImBiz::GetContactListResp>();
    for (const auto& contact : friends) {
      convert(contact, record->add_contacts());
    }
    answerRecord_(reqId, record, &ImBiz::ImCallbackResp::set_allocated_contactlistresp);
  });
}

void CoreCtx::saveContacts(std::vector<std::shared_ptr<Contact>> contacts) {
  // Moves the vector but shares the Contact objects: a change the caller makes to one after the
  // call can still reach the task.
  postInMisc_([this, contacts = std::move(contacts)] {
    if (auto manager = getContactManager()) {
      manager->saveContacts(contacts);
    }
  });
}

void CoreCtx::localContactList() {
  postInMisc_([this] {
    std::vector<std::shared_ptr<Contact>> all;
    if (auto contacts = getContactManager()) {
      all = contacts->localContactList();
    }
    // The event goes out with an empty list as well. startUpTaskTwo_ relies on this method to
    // announce the stored contacts before it starts the cold-start download.
    if (auto bus = resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus)) {
      bus->onContactsUpdate(std::move(all));
    }
  });
}

void CoreCtx::combinedSearch(int64_t reqId, const std::string& keyword, int32_t limit) {
  (void)limit;  // the combined search answers every match
  postInMisc_([this, reqId, keyword] {
    if (auto search = resolve<FTSManager>(ServiceIdentity::kFTSManager)) {
      search->combinedSearch(reqId, keyword);
    }
  });
}

void CoreCtx::searchMsgInConv(int64_t reqId, const std::string& keyword, const std::string& convId, int64_t cursor,
                              int32_t limit) {
  postInMisc_([this, reqId, keyword, convId, cursor, limit] {
    if (auto search = resolve<FTSManager>(ServiceIdentity::kFTSManager)) {
      search->searchMsgInConv(reqId, keyword, convId, cursor, limit);
    }
  });
}

}  // namespace wevra
