// The simulated front's numbering file: where a front process keeps its next OrderSysID, TradeID
// and SequenceNo, so one killed and started again goes on numbering where it stood.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/simfront/sim_front_impl.hpp"

namespace fgsim {

namespace {

using json = nlohmann::json;

const char* const kKeys[] = {"OrderSysID", "TradeID", "SequenceNo"};

}  // namespace

void SimFront::Impl::read_numbering() {
  const std::string& path = opts.numbering_file;
  std::error_code missing;
  if (!std::filesystem::exists(path, missing) && !missing) return;  // a first start: the world's own numbers
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::invalid_argument("cannot read the numbering file " + path);
  std::ostringstream text;
  text << in.rdbuf();
  long next[3] = {0, 0, 0};
  try {
    const json j = json::parse(text.str());
    for (int k = 0; k < 3; ++k) next[k] = j.at(kKeys[k]).get<long>();
  } catch (const json::exception& e) {
    throw std::invalid_argument("the numbering file " + path + " is not valid: " + e.what());
  }
  // Numbers go on above both what the world holds and what the file kept.
  next_sysid = std::max(next_sysid, next[0]);
  next_tradeid = std::max(next_tradeid, next[1]);
  next_sequence = std::max(next_sequence, static_cast<int>(std::min<long>(next[2], 0x7fffffff)));
  kept_numbering = {next_sysid, next_tradeid, next_sequence};
}

void SimFront::Impl::keep_numbering() {
  if (opts.numbering_file.empty()) return;
  const std::array<long, 3> now{next_sysid, next_tradeid, next_sequence};
  if (now == kept_numbering) return;
  const std::string& path = opts.numbering_file;
  const std::string tmp = path + ".tmp" + std::to_string(::getpid());
  const std::string text =
      json{{kKeys[0], now[0]}, {kKeys[1], now[1]}, {kKeys[2], now[2]}}.dump() + "\n";
  // Written aside and renamed over the file: a kill at any moment leaves the old numbers or the
  // new ones, never a torn file. No fsync: the file must outlive the process, not the machine.
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  bool ok = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (f && std::fclose(f) != 0) ok = false;
  if (ok && std::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    const int err = errno;
    std::remove(tmp.c_str());
    // The front goes on serving; a restart may then reuse numbers, which it says here.
    std::fprintf(stderr, "futgate-simfront: cannot keep the numbering in %s: %s\n", path.c_str(), std::strerror(err));
    return;
  }
  kept_numbering = now;
}

}  // namespace fgsim
