// An instance's start-up as a host sees it through the three entry points: what reaches the callback
// when the long connection cannot be opened, and how a token replacement reconnects with the new token
// (against the local IM server, run as a process of its own like any server).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/ffi/host_harness.h"

namespace wevra::test {
namespace {

Library& lib() { return Library::get(); }

// The connection states of the long-connection events, in arrival order.
std::vector<int64_t> wsStates(const std::vector<Notification>& received) {
  std::vector<int64_t> states;
  for (const ReceivedEvent& e : receivedEvents(received)) {
    if (e.type == wire::kEventWsConnectStatus) {
      states.push_back(e.resp.record(wire::kRespWsConnectStatus).signedVarint(1));
    }
  }
  return states;
}

struct Indicator {
  int64_t type;
  std::string key;
  int64_t status;
  std::string extra;
};

std::vector<Indicator> indicators(const std::vector<Notification>& received) {
  std::vector<Indicator> out;
  for (const ReceivedEvent& e : receivedEvents(received)) {
    if (e.type != wire::kEventReport) continue;
    const Fields report = e.resp.record(wire::kRespReport);
    auto text = [&](uint32_t field) {
      auto it = report.bytes.find(field);
      return it == report.bytes.end() ? std::string() : it->second;
    };
    out.push_back({report.signedVarint(wire::kReportType), text(wire::kReportKey),
                   report.signedVarint(wire::kReportStatus), text(wire::kReportExtra)});
  }
  return out;
}

bool hasIndicator(const std::vector<Indicator>& all, const std::string& key, int64_t status) {
  for (const Indicator& i : all) {
    if (i.key == key && i.status == status) return true;
  }
  return false;
}

// A port nobody listens on: bound once by the kernel's choice, then closed.
uint16_t closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// The local IM server's own program, started on an ephemeral port; it prints the port on its first line.
class ServerProcess {
 public:
  ServerProcess() {
    const char* dir = std::getenv("WEVRA_LIB_DIR");
    const std::string program = std::string(dir ? dir : ".") + "/../bin/wevra_im_server";
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(program.c_str(), program.c_str(), "0", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* in = ::fdopen(out[0], "r");
    unsigned value = 0;
    if (in != nullptr && std::fscanf(in, "%u", &value) == 1) port_ = static_cast<uint16_t>(value);
    if (in != nullptr) std::fclose(in);
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

const std::string kOnlineKey = "nolva_im_pc_ws_online_state";
const std::string kConnectKey = "nolva_im_pc_ws_connect_success_rate";

class StartUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(lib().error(), "");
    Inbox<0>::clear();
  }
  void TearDown() override {
    if (handle_ > 0) {
      lib().release(handle_);
      EXPECT_TRUE(lib().waitUntilReleased(handle_, option_, &Inbox<0>::callback));
    }
    Inbox<0>::clear();
  }
  int32_t start(const Wire& option) {
    option_ = option;
    Wire req;
    req.record(wire::kHandleReqOption, option);
    handle_ = lib().getHandle(req);
    if (handle_ > 0 && lib().init(handle_, option, &Inbox<0>::callback) != handle_) return -1;
    return handle_;
  }

  int32_t handle_ = -1;
  Wire option_;
};

TEST_F(StartUpTest, WithoutNetworkTheHostHearsOfTheLongConnectionFailing) {
  const std::string url = "ws://127.0.0.1:" + std::to_string(closedPort()) + "/ws";
  Wire option;
  option.bytes(wire::kOptionUserId, "7").bytes(wire::kOptionQuorlaneUrl, url);
  ASSERT_GT(start(option), 0);

  // State changes go out at once; every indicator follows five seconds after it was raised.
  ASSERT_TRUE(Inbox<0>::waitUntil([](const std::vector<Notification>& got) {
    const auto all = indicators(got);
    return hasIndicator(all, kOnlineKey, 1) && hasIndicator(all, kConnectKey, 3);
  }));
  const auto received = Inbox<0>::snapshot();
  const auto states = wsStates(received);
  ASSERT_GE(states.size(), 2u);
  // Posting order: the attempt is announced before its failure.
  EXPECT_EQ(states[0], 1);
  EXPECT_EQ(states[1], 3);

  const auto all = indicators(received);
  EXPECT_TRUE(hasIndicator(all, kConnectKey, 1));
  bool sawError = false;
  for (const Indicator& i : all) {
    // The stores' start-up reports, whatever the network does.
    if (i.key == "im_sdk_info" || i.key == "nolva_im_pc_contact_db_init_state" ||
        i.key == "nolva_im_pc_msg_db_init_state") {
      continue;
    }
    EXPECT_TRUE(i.type == 2 || i.type == 3) << i.key;
    if (i.key == kConnectKey && i.status >= 100) {
      // A connection error carries the state plus 100 and the library's error text.
      sawError = true;
      EXPECT_FALSE(i.extra.empty());
    }
    if (i.key == kOnlineKey) {
      EXPECT_EQ(i.type, 2);
    }
  }
  EXPECT_TRUE(sawError);
  for (const ReceivedEvent& e : receivedEvents(received)) {
    EXPECT_NE(e.thread, std::this_thread::get_id());
  }
}

TEST_F(StartUpTest, TokenReplacementReconnectsWithTheNewToken) {
  ServerProcess server;
  ASSERT_NE(server.port(), 0) << "the local IM server did not start";
  const std::string base = "127.0.0.1:" + std::to_string(server.port());
  Wire option;
  // The demo server knows the users 1 and 2 by these tokens and refuses every other credential.
  option.bytes(wire::kOptionUserId, "1")
      .bytes(wire::kOptionToken, "demo-token-1")
      .varint(wire::kOptionUseToken, 1)
      .bytes(wire::kOptionApiUrl, "http://" + base + "/api")
      .bytes(wire::kOptionQuorlaneUrl, "ws://" + base + "/ws");
  ASSERT_GT(start(option), 0);
  ASSERT_TRUE(Inbox<0>::waitUntil([](const std::vector<Notification>& got) {
    const auto states = wsStates(got);
    return !states.empty() && states.back() == 2;
  }));

  // A token the server refuses: the restarted connection cannot get through.
  auto replaceToken = [&](const std::string& token) {
    Wire data;
    data.record(wire::kDataReplaceTokenReq, Wire().bytes(1, token));
    lib().call(imCall(36, handle_, 9, &data));
  };
  Inbox<0>::clear();
  replaceToken("not-a-user");
  ASSERT_TRUE(Inbox<0>::waitUntil([](const std::vector<Notification>& got) {
    const auto states = wsStates(got);
    return !states.empty() && states.back() == 3;
  }));
  EXPECT_EQ(wsStates(Inbox<0>::snapshot()).front(), 1);

  // A token of a known user: connected again.
  Inbox<0>::clear();
  replaceToken("demo-token-2");
  ASSERT_TRUE(Inbox<0>::waitUntil([](const std::vector<Notification>& got) {
    const auto states = wsStates(got);
    return !states.empty() && states.back() == 2;
  }));
}

}  // namespace
}  // namespace wevra::test
