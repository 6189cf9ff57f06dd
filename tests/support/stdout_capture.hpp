// Standard output of a stretch of a GoogleTest test, released even when the test fails half-way.
//
// Header only: it uses GoogleTest's capture, so only tests include it (not the benchmarks).
#pragma once

#include <string>

#include <gtest/gtest.h>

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
    active_ = false;
    return testing::internal::GetCapturedStdout();
  }

 private:
  bool active_ = true;
};

}  // namespace fgtest
