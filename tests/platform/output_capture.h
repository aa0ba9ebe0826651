#pragma once

// Everything the process writes while an OutputCapture lives: each line of the process-wide logger, at every
// level, and what reaches standard output and standard error (where libcurl writes its verbose text when no
// debug callback takes it). What reaches the standard streams still goes on to where it went before, as it
// comes, so nothing a failing test or a sanitizer prints there is lost. No program may start while one lives:
// it would hold the streams' pipes open.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "base/logger.h"

namespace wevra::test {

class OutputCapture {
 public:
  OutputCapture() {
    Tavrin::logInitPipe(Tavrin::LogPipeHandler{&OutputCapture::OnLog_, nullptr, nullptr}, this);
    {
      std::lock_guard<std::mutex> lock(mu_);
      text_.clear();  // the backlog of lines written before, replayed into the pipe
    }
    std::fflush(stdout);
    std::fflush(stderr);
    for (Tee_& tee : tees_) {
      tee.Start(*this);
    }
  }
  ~OutputCapture() { Take(); }
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // Ends the capture; returns all it saw.
  std::string Take() {
    if (!taken_) {
      taken_ = true;
      std::fflush(stdout);
      std::fflush(stderr);
      for (Tee_& tee : tees_) {
        tee.Stop();
      }
      Tavrin::logShutdown();
    }
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  // One standard stream, pointed at a pipe whose reader keeps what comes and passes it on.
  struct Tee_ {
    int fd;
    int saved = -1;
    int from = -1;
    std::thread reader;

    void Start(OutputCapture& owner) {
      int pipe[2];
      if (::pipe2(pipe, O_CLOEXEC) != 0) {
        return;
      }
      saved = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (saved < 0 || ::dup2(pipe[1], fd) < 0) {
        if (saved >= 0) {
          ::close(saved);
        }
        saved = -1;
        ::close(pipe[0]);
        ::close(pipe[1]);
        return;
      }
      ::close(pipe[1]);
      from = pipe[0];
      reader = std::thread([this, &owner] {
        char buffer[4096];
        while (true) {
          const ssize_t n = ::read(from, buffer, sizeof(buffer));
          if (n < 0 && errno == EINTR) {
            continue;
          }
          if (n <= 0) {
            return;
          }
          owner.Append_(buffer, static_cast<size_t>(n));
          for (ssize_t written = 0; written < n;) {
            const ssize_t w = ::write(saved, buffer + written, static_cast<size_t>(n - written));
            if (w < 0 && errno != EINTR) {
              break;
            }
            written += w > 0 ? w : 0;
          }
        }
      });
    }
    // Putting the stream back closes the pipe's last writer, so the reader meets its end.
    void Stop() {
      if (saved >= 0) {
        ::dup2(saved, fd);
      }
      if (reader.joinable()) {
        reader.join();
      }
      if (from >= 0) {
        ::close(from);
      }
      if (saved >= 0) {
        ::close(saved);
      }
      saved = from = -1;
    }
  };

  static void OnLog_(void* user, int, const char* data, size_t length) {
    auto* self = static_cast<OutputCapture*>(user);
    self->Append_(data, length);
    self->Append_("\n", 1);
  }
  void Append_(const char* data, size_t length) {
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(data, length);
  }

  std::mutex mu_;  // guards text_
  std::string text_;
  std::array<Tee_, 2> tees_{Tee_{STDOUT_FILENO}, Tee_{STDERR_FILENO}};
  bool taken_ = false;
};

}  // namespace wevra::test
