// SPDX-License-Identifier: GPL-3.0-or-later
// Runs that meet in one folder and runs killed part way, through the real binary:
// while one run holds the folder every other is refused, a killed run leaves one
// run's complete list or none, and the next run clears away its temporaries.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;

namespace {

const char kRefused[] = "ERROR: another run is writing in this folder\n";

std::string removedLine(size_t count) {
  return "Removed " + std::to_string(count) + " temporary file" + (count == 1 ? "" : "s") +
         " left by an interrupted run\n";
}

// A run of the tool in the background. It and the encoder it starts inherit the
// write end of a pipe whose read end, `holders`, sees the end of the file once
// both have ended, however either ended.
struct Background {
  pid_t pid = -1;
  int ended = -1;  // a pidfd, readable once the run has ended
  int holders = -1;
  std::string outPath, errPath;
};

// A change inotify reported in the test folder, or among the frames in in/.
struct Change {
  bool frame = false;
  uint32_t mask = 0;
  std::string name;
};

struct Watch {
  int fd = -1;
  int framesWatch = -1;
  std::string pending;  // changes read but not yet looked at
};

// What a run for one avatar leaves for the encoder.
struct Outputs {
  std::string list;
  std::map<std::string, std::string> chunks;
  bool operator==(const Outputs& o) const { return list == o.list && chunks == o.chunks; }
};

class SharedFolder : public ToolTest {
 protected:
  Background start(const std::vector<std::string>& args, const std::string& tag) const {
    Background run;
    run.outPath = dir_ + "." + tag + ".out";
    run.errPath = dir_ + "." + tag + ".err";
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    run.pid = ::fork();
    if (run.pid == 0) {
      int out = ::open(run.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = ::open(run.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::fcntl(ends[1], F_SETFD, 0);  // inherited through exec, by the encoder too
      if (::chdir(dir_.c_str()) != 0) ::_exit(126);
      std::vector<char*> argv = {const_cast<char*>(ZODIDI_BIN)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(ZODIDI_BIN, argv.data());
      ::_exit(127);
    }
    ::close(ends[1]);
    run.holders = ends[0];
    run.ended = int(::syscall(SYS_pidfd_open, run.pid, 0));
    EXPECT_GE(run.ended, 0) << std::strerror(errno);
    return run;
  }

  // Waits for the run itself; its status (128 + signal when killed) and output.
  static RunResult reap(Background& run) {
    RunResult result;
    int status = 0;
    while (::waitpid(run.pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = readText(run.outPath);
    result.err = readText(run.errPath);
    ::unlink(run.outPath.c_str());
    ::unlink(run.errPath.c_str());
    ::close(run.ended);
    return result;
  }

  // Waits until every process that inherited the run's pipe has ended: the
  // encoder, when the run was killed while it ran.
  static void awaitHolders(Background& run) {
    char buffer[64];
    for (;;) {
      ssize_t n = ::read(run.holders, buffer, sizeof buffer);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      break;
    }
    ::close(run.holders);
  }

  static RunResult finish(Background& run) {
    RunResult result = reap(run);
    awaitHolders(run);
    return result;
  }

  Watch watch() const {
    Watch w;
    w.fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    EXPECT_GE(w.fd, 0);
    EXPECT_GE(::inotify_add_watch(w.fd, dir_.c_str(),
                                  IN_CREATE | IN_OPEN | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE),
              0);
    w.framesWatch = ::inotify_add_watch(w.fd, path("in").c_str(), IN_OPEN);
    EXPECT_GE(w.framesWatch, 0);
    return w;
  }

  // Hands the changes `w` sees to `stop` until it returns true (then true), or
  // until the run has ended and every change is read (then false).
  static bool watchUntil(Watch& w, const Background& run,
                         const std::function<bool(const Change&)>& stop) {
    for (;;) {
      while (w.pending.size() >= sizeof(inotify_event)) {
        inotify_event head;
        std::memcpy(&head, w.pending.data(), sizeof head);
        Change change;
        change.frame = head.wd == w.framesWatch;
        change.mask = head.mask;
        if (head.len > 0) change.name = w.pending.c_str() + sizeof head;
        w.pending.erase(0, sizeof head + head.len);
        if (stop(change)) return true;
      }
      pollfd fds[2] = {{w.fd, POLLIN, 0}, {run.ended, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      alignas(inotify_event) char buffer[8192];
      ssize_t n = ::read(w.fd, buffer, sizeof buffer);
      if (n > 0) {
        w.pending.append(buffer, size_t(n));
      } else if ((fds[1].revents & POLLIN) != 0) {
        return false;
      }
    }
  }

  Outputs outputs() const { return {readText(path("segments.txt")), chunkBytes()}; }

  void putOutputs(const Outputs& o) const {
    writeText(path("segments.txt"), o.list);
    for (const auto& chunk : o.chunks) writeText(path(chunk.first), chunk.second);
  }

  // Frames of 512 x 256 in in/, one colour each, two chunks a frame; their arguments.
  std::vector<std::string> framesIn(const std::string& prefix,
                                    const std::vector<Rgba>& colours) const {
    fs::create_directory(path("in"));
    std::vector<std::string> args;
    for (size_t i = 0; i < colours.size(); ++i) {
      const std::string name = "in/" + prefix + std::to_string(i) + ".png";
      writeSolid(path(name), 512, 256, colours[i]);
      args.push_back("+" + name);
    }
    return args;
  }

  // Makes ./compimg.exe a script that, for the avatar aa, says it has started through
  // the fifo `ready` and waits for a line on the fifo `gate` before it runs the
  // stand-in. Both are held open both ways here, so that the script never blocks in
  // opening them.
  void holdEncoder() {
    fs::copy_file(COMPIMG_BIN, path("stand-in.exe"));
    ASSERT_EQ(::mkfifo(path("ready").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(path("gate").c_str(), 0600), 0);
    ready_ = ::open(path("ready").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    gate_ = ::open(path("gate").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(ready_, 0);
    ASSERT_GE(gate_, 0);
    installScriptEncoder(
        "case \"$*\" in *-Maa*) echo > ready; read go < gate;; esac\n"
        "exec ./stand-in.exe \"$@\"");
  }
  // Whether the held encoder has started before `run` ended.
  bool encoderStarted(const Background& run) const {
    pollfd fds[2] = {{ready_, POLLIN, 0}, {run.ended, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
    }
    return (fds[0].revents & POLLIN) != 0;
  }
  void releaseEncoder() const { EXPECT_EQ(::write(gate_, "go\n", 3), 3); }
  void TearDown() override {
    if (ready_ >= 0) ::close(ready_);
    if (gate_ >= 0) ::close(gate_);
    ToolTest::TearDown();
  }

  std::vector<std::string> temporaries() const {
    std::vector<std::string> names;
    for (const std::string& name : folderEntries())
      if (name.find(".zodidi-") != std::string::npos) names.push_back(name);
    return names;
  }

  int ready_ = -1, gate_ = -1;
};

// A first run held while it reads its frames, while it writes its chunks and in its
// encoder: each time a second run started beside it ends after its parsing lines
// with one line and status 1, and changes nothing in the folder. The first, let go,
// makes the avatar it makes alone.
TEST_F(SharedFolder, SecondRunIsRefusedWhileAFirstHoldsTheFolder) {
  std::vector<std::string> first = {"aa"}, second = {"bb"};
  for (const std::string& a : framesIn("a", {kRed, kGreen, kBlue, kWhite})) first.push_back(a);
  for (const std::string& a : framesIn("b", {kBlack})) second.push_back(a);
  RunResult alone = run(first);
  ASSERT_EQ(alone.status, 0) << alone.out << alone.err;
  const std::string own = readText(path("aa.mov"));
  removeAllBut({"compimg.exe", "in"});
  holdEncoder();

  Watch w = watch();
  Background held = start(first, "first");
  auto refused = [&](const char* where) {
    const std::vector<std::string> before = folderEntries();
    RunResult r = run(second);
    EXPECT_EQ(r.status, 1) << where << "\n" << r.out << r.err;
    EXPECT_EQ(r.out, header("bb") + frameLines({"in/b0.png"}) + kRefused) << where;
    EXPECT_EQ(folderEntries(), before) << where;
  };
  auto stoppedAt = [&](const char* where, const std::function<bool(const Change&)>& at) {
    ASSERT_TRUE(watchUntil(w, held, at)) << where;
    ::kill(held.pid, SIGSTOP);
    int status = 0;
    ASSERT_EQ(::waitpid(held.pid, &status, WUNTRACED), held.pid);
    refused(where);
    ::kill(held.pid, SIGCONT);
  };
  // The argument parser opens the frames too; the run holds the folder once it has
  // opened the folder itself.
  bool opened = false;
  stoppedAt("reading the frames", [&](const Change& c) {
    opened = opened || (!c.frame && c.name.empty() && (c.mask & IN_OPEN) != 0);
    return opened && c.frame && c.name == "a2.png";
  });
  stoppedAt("writing the chunks", [](const Change& c) {
    return !c.frame && (c.mask & IN_MOVED_TO) != 0 && c.name == "f100.bmp";
  });
  ASSERT_TRUE(encoderStarted(held));
  refused("in the encoder");
  releaseEncoder();
  RunResult r = finish(held);
  ::close(w.fd);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(lastLine(r.out), "Your avatar name is: aa4s*2h*1v*.mov\n");
  EXPECT_EQ(readText(path("aa.mov")), own);
  EXPECT_FALSE(fileExists(path("bb.mov")));
}

// The encoder holds the folder for a run killed while it runs: a second run is
// refused until the encoder has ended, and then succeeds.
TEST_F(SharedFolder, AKilledRunsEncoderHoldsTheFolderUntilItEnds) {
  std::vector<std::string> first = {"aa"}, second = {"bb"};
  for (const std::string& a : framesIn("a", {kRed})) first.push_back(a);
  for (const std::string& a : framesIn("b", {kBlue})) second.push_back(a);
  holdEncoder();
  Background held = start(first, "first");
  ASSERT_TRUE(encoderStarted(held));
  ::kill(held.pid, SIGKILL);
  EXPECT_EQ(reap(held).status, 128 + SIGKILL);

  RunResult r = run(second);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out, header("bb") + frameLines({"in/b0.png"}) + kRefused);
  releaseEncoder();
  awaitHolders(held);
  EXPECT_TRUE(fileExists(path("aa.mov")));  // the encoder finished what it had begun

  installEncoder();
  r = run(second);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(fileExists(path("bb.mov")));
}

// A run killed with SIGKILL at points spread over all it does, each chosen by the
// count of the changes seen in the folder and among its frames so far: its frames
// opened, the old list removed, each chunk's temporary made, written and renamed,
// the list written, then the encoder opening the list and the chunks and writing
// the avatar. Each time the folder held another run's complete avatar input, whose
// chunks have the same names and other pictures. Afterwards the folder holds one
// run's complete list or none, and a fresh run succeeds, says how many temporaries
// it removed, and leaves none.
TEST_F(SharedFolder, KilledRunLeavesOneRunsCompleteListOrNone) {
  std::vector<std::string> a = {"aa"}, b = {"bb"};
  for (const std::string& f : framesIn("a", {kRed, kGreen})) a.push_back(f);
  for (const std::string& f : framesIn("b", {kBlue, kWhite, kBlack, Rgba{255, 255, 0, 255},
                                             Rgba{0, 255, 255, 255}, Rgba{255, 0, 255, 255}}))
    b.push_back(f);
  ASSERT_EQ(run(a).status, 0);
  const Outputs ofA = outputs();
  removeAllBut({"compimg.exe", "in"});

  enum Stage { kImport, kChunks, kEncoder, kStages };
  struct Killed {
    int changes = 0;
    Stage stage = kImport;
    RunResult result;
  };
  // Runs b and kills it on the k-th change (never when k is 0).
  auto killedAt = [&](int k) {
    Killed killed;
    Watch w = watch();
    Background running = start(b, "killed");
    watchUntil(w, running, [&](const Change& c) {
      const bool listed = !c.frame && c.name == "segments.txt";
      if ((listed && (c.mask & IN_DELETE) != 0) || (!c.frame && c.name[0] == 'f'))
        killed.stage = std::max(killed.stage, kChunks);
      if (listed && (c.mask & IN_MOVED_TO) != 0) killed.stage = kEncoder;
      if (++killed.changes != k) return false;
      ::kill(running.pid, SIGKILL);
      return true;
    });
    killed.result = finish(running);
    ::close(w.fd);
    return killed;
  };
  const Killed whole = killedAt(0);
  ASSERT_EQ(whole.result.status, 0) << whole.result.out << whole.result.err;
  const Outputs ofB = outputs();
  ASSERT_EQ(ofB.chunks.size(), 12u);
  ASSERT_EQ(ofA.chunks.size(), 4u);
  ASSERT_NE(ofA.chunks.at("f000.bmp"), ofB.chunks.at("f000.bmp"));

  const int points = 60;
  ASSERT_GE(whole.changes, points);
  int byStage[kStages] = {};
  int leftTemporaries = 0;  // kills that left a temporary behind
  for (int j = 0; j < points; ++j) {
    const int k = 1 + j * (whole.changes - 1) / (points - 1);
    removeAllBut({"compimg.exe", "in"});
    putOutputs(ofA);
    const Killed killed = killedAt(k);
    ++byStage[killed.stage];
    const std::string at = "killed at change " + std::to_string(k) + " of " +
                           std::to_string(whole.changes) + ", stage " +
                           std::to_string(killed.stage);
    if (fileExists(path("segments.txt"))) {
      const Outputs left = outputs();
      EXPECT_TRUE(left == ofA || left == ofB) << at << "\n" << left.list;
    }

    const size_t temporaries = this->temporaries().size();
    leftTemporaries += temporaries > 0;
    RunResult fresh = run({"cc", "+in/a0.png"});
    EXPECT_EQ(fresh.status, 0) << at << "\n" << fresh.out << fresh.err;
    if (temporaries > 0)
      EXPECT_NE(fresh.out.find(removedLine(temporaries)), std::string::npos) << at << "\n"
                                                                             << fresh.out;
    else
      EXPECT_EQ(fresh.out.find("Removed "), std::string::npos) << at << "\n" << fresh.out;
    EXPECT_EQ(this->temporaries(), std::vector<std::string>()) << at;
  }
  EXPECT_GE(byStage[kImport], 5);
  EXPECT_GE(byStage[kChunks], 5);
  EXPECT_GE(byStage[kEncoder], 5);
  std::printf(
      "kills by stage: import %d, chunks %d, encoder %d, of %d changes; %d left "
      "temporaries\n",
      byStage[kImport], byStage[kChunks], byStage[kEncoder], whole.changes, leftTemporaries);
}

// The next run removes the temporaries a killed run left by their own pattern
// only: not a user's file that looks like one, a folder, a link, nor a file the
// run takes as a frame.
TEST_F(SharedFolder, OnlyTheToolsOwnTemporariesAreRemoved) {
  static const struct {
    const char* name;
    bool removed;
  } cases[] = {
      {"f000.bmp.zodidi-Ab12Cd", true},
      {"segments.txt.zodidi-000000", true},
      {"bob-preview.gif.zodidi-xYz789", true},
      {"f000.bmp.backup", false},
      {"segments.txt.Ab12Cd", false},
      {"f000.bmp.zodidi-Ab12C", false},
      {"f000.bmp.zodidi-Ab12C!", false},
      {"f000.bmp.zodidi-Ab12Cde", false},
      {".zodidi-Ab12Cd", false},
  };
  writeSolid(path("a.png"), 64, 64, kRed);
  for (const auto& c : cases) writeText(path(c.name), "left");
  fs::create_directory(path("f100.bmp.zodidi-Folder"));
  fs::create_symlink("a.png", path("f200.bmp.zodidi-Linked"));
  writeSolid(path("f300.bmp.zodidi-Framed"), 64, 64, kBlue);
  RunResult r = run({"bob", "+f300.bmp.zodidi-Framed", "+a.png"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(frameLines({"f300.bmp.zodidi-Framed", "a.png"}) + removedLine(3)),
            std::string::npos)
      << r.out;
  for (const auto& c : cases) EXPECT_EQ(fileExists(path(c.name)), !c.removed) << c.name;
  for (const char* kept : {"f100.bmp.zodidi-Folder", "f200.bmp.zodidi-Linked", "a.png"})
    EXPECT_TRUE(fileExists(path(kept))) << kept;
  EXPECT_EQ(tableEntry(path("f000.bmp"), 0), kBlue);  // the frame was read
}

// Where the folder cannot be locked (here, this user may not read it, and so
// cannot open it), the run says so in one line and goes on; it removes no
// temporary, since another run may be writing it.
TEST_F(SharedFolder, AFolderThatCannotBeLockedIsWrittenWithoutTheLock) {
  writeSolid(path("a.png"), 64, 64, kRed);
  writeText(path("f000.bmp.zodidi-Ab12Cd"), "left");
  ::chmod(dir_.c_str(), 0333);
  RunResult r = run({"bob", "+a.png"}, /*unprivileged=*/true);
  ::chmod(dir_.c_str(), 0755);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(header("bob") + frameLines({"a.png"}) +
                       "This folder cannot be locked (Permission denied): a second run here "
                       "would not be stopped\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(fileExists(path("bob.mov")));
  EXPECT_TRUE(fileExists(path("f000.bmp.zodidi-Ab12Cd")));
}

}  // namespace
