// Standard output of a stretch of a GoogleTest test, released even when the test fails half-way.
//
// Header only: it uses GoogleTest's capture, so only tests include it (not the benchmarks).
// Console lines leave through the console writer's thread: take() first lets it write every line
// queued so far, so a line printed before take() is in what it returns, on a busy machine too.
// GoogleTest prints a failure where it happens, to standard output: a failure while the capture
// runs lands in the capture. So when the test has failed by the time the capture ends (take() or
// the end of its scope), what was captured is written out again after it, failures and all.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "trader/common/console_writer.hpp"

namespace fgtest {

class StdoutCapture {
 public:
  StdoutCapture() { testing::internal::CaptureStdout(); }
  ~StdoutCapture() {
    if (active_) show_if_failed(testing::internal::GetCapturedStdout());
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  std::string take() {
    fg::console_flush(std::chrono::seconds(10));
    active_ = false;
    std::string text = testing::internal::GetCapturedStdout();
    show_if_failed(text);
    return text;
  }

 private:
  static void show_if_failed(const std::string& text) {
    if (!testing::Test::HasFailure()) return;
    std::fprintf(stdout, "--- standard output captured while the test failed:\n%s\n--- end of the capture\n",
                 text.c_str());
    std::fflush(stdout);
  }

  bool active_ = true;
};

}  // namespace fgtest
