// Standard output of a stretch of a GoogleTest test, released even when the test fails half-way.
//
// Header only: it uses GoogleTest's capture, so only tests include it (not the benchmarks).
// Console lines leave through the console writer's thread: take() first lets it write every line
// queued so far, so a line printed before take() is in what it returns, on a busy machine too.
#pragma once

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "trader/common/console_writer.hpp"

namespace fgtest {

class StdoutCapture {
 public:
  StdoutCapture() { testing::internal::CaptureStdout(); }
  ~StdoutCapture() {
    if (active_) testing::internal::GetCapturedStdout();
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  std::string take() {
    fg::console_flush(std::chrono::seconds(10));
    active_ = false;
    return testing::internal::GetCapturedStdout();
  }

 private:
  bool active_ = true;
};

}  // namespace fgtest
