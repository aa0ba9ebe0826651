// The local IM server for the demo: listens on 127.0.0.1 until interrupted.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/server/im_server.h"

int main(int argc, char** argv) {
  wevra::tools::ImServerOptions options;
  if (argc > 1) {
    char* end = nullptr;
    long port = std::strtol(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || port < 0 || port > 65535) {
      std::fprintf(stderr, "usage: %s [port]\n", argv[0]);
      return 2;
    }
    options.port = static_cast<uint16_t>(port);
  }
  // Blocked before the io threads start, so they inherit the mask and only sigwait below sees the signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  wevra::tools::ImServer server;
  // Demo users: the credential is what the host puts into its options as token or cookie.
  server.store().addUser(1, "demo-token-1");
  server.store().addUser(2, "demo-token-2");
  server.store().addConversation({"0:1:1:2", 1, 1, 0, {1, 2}});
  auto port = server.start(options);
  if (!port.ok()) {
    std::fprintf(stderr, "cannot start: %s\n", port.desc().c_str());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(*port));
  std::fflush(stdout);
  int received = 0;
  sigwait(&stop_signals, &received);
  server.stop();
  return 0;
}
