// SPDX-License-Identifier: GPL-3.0-or-later
// Runs a command and reports its wall time and the peak resident memory of its
// whole process tree, for the benchmark.
//
//   treepeak OUTFILE COMMAND [ARG...]
//
// Writes one line to OUTFILE: wall seconds, peak tree KiB, largest single
// process KiB, exit status (128 + signal when killed). The tree's memory is
// the sum of every descendant's resident set, sampled every 10 ms from /proc;
// the largest single process comes from the kernel's own accounting
// (getrusage of the waited-for children), so a peak between two samples
// still shows in that figure. The command's output goes where ours goes.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Parent of every process now in /proc, and its resident KiB.
struct ProcInfo {
  long ppid;
  long rss_kib;
};

std::map<long, ProcInfo> scanProcs(long page_kib) {
  std::map<long, ProcInfo> procs;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return procs;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    // The name in parentheses may hold spaces; the fields after it are plain.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    long ppid = 0;
    fields >> state >> ppid;
    // Field 24 of stat is rss in pages; after state and ppid it is the 22nd.
    std::string skip;
    for (int i = 0; i < 19; ++i) fields >> skip;
    long rss_pages = 0;
    fields >> rss_pages;
    procs[pid] = ProcInfo{ppid, rss_pages * page_kib};
  }
  closedir(dir);
  return procs;
}

long treeKib(long root, long page_kib) {
  const auto procs = scanProcs(page_kib);
  std::map<long, std::vector<long>> children;
  for (const auto& [pid, info] : procs) children[info.ppid].push_back(pid);
  long sum = 0;
  std::vector<long> todo{root};
  std::set<long> seen;
  while (!todo.empty()) {
    const long pid = todo.back();
    todo.pop_back();
    if (!seen.insert(pid).second) continue;
    const auto it = procs.find(pid);
    if (it != procs.end()) sum += it->second.rss_kib;
    for (long child : children[pid]) todo.push_back(child);
  }
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: treepeak OUTFILE COMMAND [ARG...]\n");
    return 2;
  }
  const long page_kib = sysconf(_SC_PAGESIZE) / 1024;
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child < 0) {
    std::perror("treepeak: fork");
    return 2;
  }
  if (child == 0) {
    execvp(argv[2], argv + 2);
    std::fprintf(stderr, "treepeak: cannot run %s: %s\n", argv[2], std::strerror(errno));
    _exit(127);
  }
  long peak = 0;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) break;
    peak = std::max(peak, treeKib(child, page_kib));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  const long single = usage.ru_maxrss;
  peak = std::max(peak, single);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::perror("treepeak: cannot write the result");
    return 2;
  }
  std::fprintf(out, "%.3f %ld %ld %d\n", secs, peak, single, code);
  std::fclose(out);
  return code;
}
