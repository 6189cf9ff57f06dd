// The console writer under a trader: a standard output whose reader stalls blocks no book read,
// operation or close(), and the lines come out in order once it reads again. Run on the
// in-process trading API.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "trader/common/console_writer.hpp"
#include "trader/session/trader_gateway.hpp"

#include "source_settings.hpp"
#include "trader_rig.hpp"

using namespace std::chrono_literals;
using fg::Record;
using fg::Value;
using Rig = fgtest::TraderRig;
using fgtest::take;

namespace {

const bool kSettingsPath = fgtest::use_source_settings();

// A stdout whose reader stalls: console lines were written holding data_lock, so the blocked
// writer froze every book read, operation and close(). Lines now wait for the reader in order.
// A thread that reads `fd` into `got` until the writing end is closed.
std::thread reader_of(int fd, std::string& got) {
  return std::thread([fd, &got] {
    char b[65536];
    for (;;) {
      const ssize_t k = ::read(fd, b, sizeof b);
      if (k <= 0) return;
      got.append(b, static_cast<std::size_t>(k));
    }
  });
}

TEST(TraderConsole, AStalledStdoutBlocksNoBookReadOperationOrClose) {
  Rig r;
  ASSERT_TRUE(r.ready());
  std::fflush(stdout);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(p[1], STDOUT_FILENO), 0);
  // Fill the pipe, so that the next write to stdout blocks until somebody reads.
  const int flags = ::fcntl(p[1], F_GETFL);
  ::fcntl(p[1], F_SETFL, flags | O_NONBLOCK);
  const std::string chunk(4096, 'x');
  while (::write(p[1], chunk.data(), chunk.size()) > 0) {
  }
  ::fcntl(p[1], F_SETFL, flags);
  // Printed lines under data_lock: malformed operations are refused with a printed line.
  for (int i = 0; i < 3; ++i) r.req->put(Value(Record{{"reqfuncname", 7}, {"ReqID", i}}));
  std::vector<Value> refusals;
  for (int i = 0; i < 3; ++i)
    if (auto a = take(r.ans, 3000ms)) refusals.push_back(*a);
  auto read = std::async(std::launch::async, [&] { return r.t->book(fg::TraderBook::AccountDict); });
  const bool read_done = read.wait_for(2s) == std::future_status::ready;
  auto closing = std::async(std::launch::async, [&] { r.t->close(); });
  const bool closed = closing.wait_for(3s) == std::future_status::ready;
  // Let the reader come back: everything queued arrives, in order.
  std::string got;
  std::thread drain([&] {
    char buf[65536];
    for (;;) {
      const ssize_t k = ::read(p[0], buf, sizeof buf);
      if (k <= 0) return;
      got.append(buf, static_cast<std::size_t>(k));
    }
  });
  const bool flushed = fg::console_flush(10s);
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(p[1]);
  EXPECT_TRUE(flushed);
  drain.join();
  ::close(p[0]);
  read.wait();
  closing.wait();
  EXPECT_TRUE(read_done) << "a book read waited for stdout";
  EXPECT_TRUE(closed) << "close() waited for stdout";
  EXPECT_EQ(refusals.size(), 3u);
  const std::size_t first = got.find("'ReqID': 0}"), second = got.find("'ReqID': 1}"),
                    third = got.find("'ReqID': 2}"), released = got.find("交易接口释放");
  ASSERT_NE(third, std::string::npos) << got.size() << " " << got.substr(got.find_first_not_of('x') == std::string::npos ? 0 : got.find_first_not_of('x'));
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_LT(third, released);
}

// Standard output sent to `fd` while `write` runs; fd's old standard output back after.
template <class Write>
void with_stdout(int fd, Write&& write) {
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(fd, STDOUT_FILENO), 0);
  write();
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
}

// A line never continues the spinner's unfinished frame: it starts on a line of its own, on
// the direct road (a file takes every write at once) and through the queue (a pipe that is full
// until its reader comes back), so a reader of whole lines finds it. A line that returns to the
// start itself ("\r") takes the frame's place, and a text that ends with "\r" (the replay's
// progress) leaves the console at the start of a line already. The texts come out as they were
// when written, whatever their caller does with its buffer after.
TEST(TraderConsole, ALineAfterAnUnfinishedFrameStartsOnALineOfItsOwn) {
  const std::string frame = "\r初始化中-| | | | | |     ";
  const std::string notice = "发送时间: 09:30:00 消息正文: 盘前通知";
  struct Row {
    const char* why;
    std::vector<std::pair<std::string, bool>> texts;  // (text, written as a line)
    std::string out;
  };
  const Row rows[] = {
      {"a line after a frame", {{frame, false}, {notice, true}}, frame + "\n" + notice + "\n"},
      {"a line after two frames", {{frame, false}, {frame, false}, {notice, true}}, frame + frame + "\n" + notice + "\n"},
      {"lines after a line", {{notice, true}, {notice, true}}, notice + "\n" + notice + "\n"},
      {"a frame after a line", {{notice, true}, {frame, false}, {notice, true}},
       notice + "\n" + frame + "\n" + notice + "\n"},
      {"a line that returns to the start", {{frame, false}, {"\r12:00:00 -初始化完成\n", true}},
       frame + "\r12:00:00 -初始化完成\n\n"},
      {"a line after a progress figure", {{"\r回测行情发送进度:100.0%\r", false}, {"回测行情发送完毕", true}},
       "\r回测行情发送进度:100.0%\r回测行情发送完毕\n"},
  };
  for (const bool queued : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.why) + (queued ? ", queued" : ", direct"));
      int p[2];
      ASSERT_EQ(::pipe(p), 0);
      std::string got;
      std::thread drain;
      with_stdout(p[1], [&] {
        fg::console_write("\n");  // whatever the console held before starts no line here
        ASSERT_TRUE(fg::console_flush(10s));
        char buf[8];
        ASSERT_EQ(::read(p[0], buf, sizeof buf), 1);
        // Filled, the pipe takes nothing: every text queues until the reader comes back.
        const int flags = ::fcntl(p[1], F_GETFL);
        ::fcntl(p[1], F_SETFL, flags | O_NONBLOCK);
        const std::string chunk(4096, 'x');
        if (queued)
          while (::write(p[1], chunk.data(), chunk.size()) > 0) {
          }
        ::fcntl(p[1], F_SETFL, flags);
        // Each text from a buffer its caller writes over at once, as the replay's flush reuses its
        // buffer: a text that waits in the queue is the writer's own copy.
        std::string buffer;
        for (const auto& [text, line] : row.texts) {
          buffer = text;
          line ? fg::console_write_line(buffer) : fg::console_write(buffer);
          std::fill(buffer.begin(), buffer.end(), '#');
        }
        drain = reader_of(p[0], got);
        EXPECT_TRUE(fg::console_flush(10s));
      });
      ::close(p[1]);
      if (drain.joinable()) drain.join();
      ::close(p[0]);
      EXPECT_EQ(got.substr(got.find_first_not_of('x') == std::string::npos ? got.size() : got.find_first_not_of('x')),
                row.out);
    }
  }
}

// The writer waiting for a stalled reader holds no lock of the C library's stdout: the exit's
// flush of stdout (the interpreter's and the C library's) took that lock, so a process whose
// reader had stalled could never end, though close() returned.
TEST(TraderConsole, AWriterWaitingForAStalledReaderLeavesStdoutFree) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string got;
  std::thread drain;
  bool free_while_stalled = false;
  with_stdout(p[1], [&] {
    const int flags = ::fcntl(p[1], F_GETFL);
    ::fcntl(p[1], F_SETFL, flags | O_NONBLOCK);
    const std::string chunk(4096, 'x');
    while (::write(p[1], chunk.data(), chunk.size()) > 0) {
    }
    ::fcntl(p[1], F_SETFL, flags);
    fg::console_write_line("回测结果:");
    // The writer thread now takes the line and waits in its write for the reader.
    EXPECT_FALSE(fg::console_flush(200ms));
    auto flushing = std::async(std::launch::async, [] {
      flockfile(stdout);
      std::fflush(stdout);
      funlockfile(stdout);
    });
    free_while_stalled = flushing.wait_for(30s) == std::future_status::ready;  // hang-catcher
    drain = reader_of(p[0], got);
    EXPECT_TRUE(fg::console_flush(10s));
    flushing.wait();
  });
  ::close(p[1]);
  drain.join();
  ::close(p[0]);
  EXPECT_TRUE(free_while_stalled) << "stdout's lock was held while the writer waited for the reader";
  EXPECT_TRUE(got.ends_with("回测结果:\n")) << got.substr(got.size() - std::min<std::size_t>(got.size(), 40));
}

}  // namespace
