#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "imbiz.pb.h"
#include "sdk/model/conversation_display_options.h"

namespace wevra {

// The host's options as the library reads them: the whole host record plus the containers derived from
// it once, at construction. The state is an immutable snapshot swapped atomically: a reader running
// while the context's record is replaced (init) or its token set (token replacement) sees either the
// old or the new record, never a mix, and a copy of the record is cheap (it shares the snapshot).
class ImOption : public ConversationDisplayOptions {
 public:
  using IntListMap = std::map<int32_t, std::vector<int32_t>>;

  explicit ImOption(const ImBiz::ImOption& record);
  ImOption(const ImOption& other);
  ImOption& operator=(const ImOption& other);
  ~ImOption() = default;

  int32_t getAppId() const { return d()->record.appid(); }
  std::string getUserId() const { return d()->record.userid(); }
  std::string getToken() const { return d()->record.token(); }
  std::string getCookie() const { return d()->record.cookies(); }
  std::string getSession() const { return d()->record.sessionid(); }
  std::string getDeviceId() const { return d()->record.deviceid(); }
  std::string getMid() const { return d()->record.mid(); }
  std::string getPlatform() const { return d()->record.platform(); }
  std::string getSdkVersion() const { return d()->record.sdkversion(); }
  std::string getLocalPath() const { return d()->record.localpath(); }
  bool getDebug() const { return d()->record.debug(); }
  std::vector<int32_t> getInboxType() const { return d()->inboxTypes; }
  std::string getApiUrl() const { return d()->record.apiurl(); }
  std::string getQuorlaneUrl() const { return d()->record.quorlaneurl(); }
  std::string getAppKey() const { return d()->record.appkey(); }
  int32_t getFpId() const { return d()->record.fpid(); }
  std::string getChannel() const { return d()->record.channel(); }
  std::string getDeviceType() const { return d()->record.devicetype(); }
  std::string getOsVersion() const { return d()->record.osversion(); }
  std::string getVersionCode() const { return d()->record.versioncode(); }
  std::string getAppVersion() const { return d()->record.versioncode(); }
  std::map<std::string, std::string> getHeadersMap() const { return d()->headers; }
  int32_t getConfigId() const { return d()->record.configid(); }
  bool useToken() const { return d()->record.usetoken(); }
  int32_t getServiceId() const { return d()->record.imserviceid(); }
  int32_t getMethodId() const { return d()->record.immethodid(); }
  std::string getAccess() const { return d()->record.access(); }
  std::string getBiz() const { return d()->record.biz(); }
  bool getIgnore40001() const { return d()->record.ignore40001(); }
  bool getIgnore50002() const { return d()->record.ignore50002(); }
  bool getEnableNotFloatHint() const {
    return d()->record.has_notfloathintconfig() && d()->record.notfloathintconfig().enable();
  }
  IntListMap getNotFloatConfig() const { return d()->notFloat; }
  IntListMap getNotHintConfig() const { return d()->notHint; }
  bool showAllGroup() const override { return d()->record.showallgroup(); }
  std::vector<std::string> getDisplayGroup() const override { return d()->displayGroups; }
  std::vector<int32_t> getUnDisplayGroup() const override { return d()->undisplayGroups; }
  int32_t getBusinessServiceId() const { return d()->record.imbusinessserviceid(); }
  int32_t getBusinessMethodId() const { return d()->record.imbusinessmethodid(); }
  std::string getABValues() const { return d()->record.abvalues(); }
  std::map<std::string, std::string> getQueryMap() const { return d()->queries; }
  std::string getInstallId() const { return d()->record.installid(); }
  std::string getSecUserId() const { return d()->record.sec_uid(); }
  bool maxIndexOrderSwitch() const { return d()->record.maxindexorderswitch(); }

  // Change the host record only; nothing derived depends on these fields. Each publishes a new
  // snapshot; concurrent setters and assignments never lose one another's change.
  void setToken(std::string token);
  void setCookie(std::string cookie);
  void setSession(std::string session);

  // A copy of the host record as it stands.
  ImBiz::ImOption record() const { return d()->record; }

  // The text form of `record` fit for a log or the console: token, cookies and session id cleared, and
  // every header or query value whose name marks a credential replaced by "***".
  static std::string redactedText(const ImBiz::ImOption& record);

 private:
  struct Data {
    ImBiz::ImOption record;
    std::vector<int32_t> inboxTypes;
    std::map<std::string, std::string> headers;
    IntListMap notFloat;
    IntListMap notHint;
    std::vector<std::string> displayGroups;
    std::vector<int32_t> undisplayGroups;
    std::map<std::string, std::string> queries;
  };

  std::shared_ptr<const Data> d() const { return data_.load(std::memory_order_acquire); }
  template <class Edit>
  void edit_(Edit&& edit);

  std::mutex writeLock_;  // serialises writers, so a read-modify-write publishes on the latest snapshot
  std::atomic<std::shared_ptr<const Data>> data_;
};

}  // namespace wevra
