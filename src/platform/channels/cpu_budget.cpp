// The process's CPU budget: affinity mask and control-group quotas.
#include "platform/channels/cpu_budget.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

namespace fg {

namespace {

std::string_view trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<int64_t> whole_number(std::string_view s) {
  s = trimmed(s);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

bool lists(std::string_view comma_list, std::string_view name) {
  for (std::string_view item : split(comma_list, ','))
    if (item == name) return true;
  return false;
}

// mountinfo writes a blank, a tab, a line break and a backslash in a path as \ooo.
std::string unescaped(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const std::string_view digits = s.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// A mounted control-group hierarchy that may hold a CPU quota.
struct Hierarchy {
  bool v2 = false;
  std::string mount_point;
  std::string root;  // the group of the hierarchy seen at the mount point
};

std::vector<Hierarchy> cpu_hierarchies(std::string_view mountinfo) {
  std::vector<Hierarchy> found;
  for (std::string_view line : split(mountinfo, '\n')) {
    // id parent major:minor root mount-point options [optional fields] - type source super-options
    const std::vector<std::string_view> f = split(trimmed(line), ' ');
    const auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 5 || dash == f.end() || f.end() - dash < 4) continue;
    const std::string_view type = dash[1], super_options = dash[3];
    const bool v2 = type == "cgroup2";
    if (!v2 && !(type == "cgroup" && lists(super_options, "cpu"))) continue;
    found.push_back({v2, unescaped(f[4]), unescaped(f[3])});
  }
  return found;
}

// The process's group in the hierarchy of that version (v1: the one that holds the cpu
// controller), from /proc/self/cgroup: "id:controllers:path", v2's line being "0::path".
std::optional<std::string> own_group(std::string_view proc_cgroup, bool v2) {
  for (std::string_view line : split(proc_cgroup, '\n')) {
    line = trimmed(line);
    const size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    const size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first), controllers = line.substr(first + 1, second - first - 1);
    const bool match = v2 ? (id == "0" && controllers.empty()) : lists(controllers, "cpu");
    if (match) return std::string(line.substr(second + 1));
  }
  return std::nullopt;
}

// The folder of the process's group under the mount point. A group outside what the mount shows
// (a container that sees a host path, or one above its namespace) is looked at from the mount
// point alone.
std::string group_folder(const Hierarchy& h, const std::string& group) {
  std::string_view rel = group;
  const bool escapes = group.find("/..") != std::string::npos;
  if (escapes) {
    rel = {};
  } else if (h.root != "/") {
    if (rel.substr(0, h.root.size()) == h.root && (rel.size() == h.root.size() || rel[h.root.size()] == '/'))
      rel.remove_prefix(h.root.size());
    else
      rel = {};
  }
  std::string folder = h.mount_point;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  folder += rel;
  while (folder.size() > h.mount_point.size() && folder.back() == '/') folder.pop_back();
  return folder;
}

// CPUs a group's quota allows, or nullopt for no limit (or a file not understood).
std::optional<double> group_quota(const Hierarchy& h, const std::string& folder, const ReadWholeFile& read) {
  int64_t quota = 0, period = 0;
  if (h.v2) {
    const auto text = read(folder + "/cpu.max");
    if (!text) return std::nullopt;
    const std::vector<std::string_view> f = split(trimmed(*text), ' ');
    if (f.size() != 2 || f[0] == "max") return std::nullopt;
    const auto q = whole_number(f[0]), p = whole_number(f[1]);
    if (!q || !p) return std::nullopt;
    quota = *q, period = *p;
  } else {
    const auto q_text = read(folder + "/cpu.cfs_quota_us");
    const auto p_text = read(folder + "/cpu.cfs_period_us");
    if (!q_text || !p_text) return std::nullopt;
    const auto q = whole_number(*q_text), p = whole_number(*p_text);
    if (!q || !p) return std::nullopt;
    quota = *q, period = *p;
  }
  if (quota <= 0 || period <= 0) return std::nullopt;
  return static_cast<double>(quota) / static_cast<double>(period);
}

std::optional<std::string> read_real_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream all;
  all << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return all.str();
}

}  // namespace

double cpu_budget(const cpu_set_t& affinity, const ReadWholeFile& read) {
  double budget = CPU_COUNT(&affinity);
  const auto proc_cgroup = read("/proc/self/cgroup");
  const auto mountinfo = read("/proc/self/mountinfo");
  if (!proc_cgroup || !mountinfo) return budget;
  for (const Hierarchy& h : cpu_hierarchies(*mountinfo)) {
    const auto group = own_group(*proc_cgroup, h.v2);
    if (!group) continue;
    // A parent's quota binds every group below it: each level up to the mount point counts.
    std::string folder = group_folder(h, *group);
    for (;;) {
      if (const auto cpus = group_quota(h, folder, read)) budget = std::min(budget, *cpus);
      if (folder.size() <= h.mount_point.size()) break;
      const size_t cut = folder.rfind('/');
      if (cut == std::string::npos || cut < h.mount_point.size()) break;
      folder.resize(cut);
    }
  }
  return budget;
}

double process_cpu_budget() {
  static const double budget = [] {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    // More CPUs than a cpu_set_t holds: many, as far as a wait is concerned.
    if (sched_getaffinity(0, sizeof mask, &mask) != 0) {
      const unsigned n = std::max(1u, std::thread::hardware_concurrency());
      for (unsigned i = 0; i < n && i < CPU_SETSIZE; ++i) CPU_SET(i, &mask);
    }
    return cpu_budget(mask, read_real_file);
  }();
  return budget;
}

}  // namespace fg
