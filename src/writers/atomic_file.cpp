// SPDX-License-Identifier: GPL-3.0-or-later
#include "writers/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

namespace {

// What follows a file's name in its temporary's name, before mkstemp's six
// characters: no file a user keeps is named like it.
constexpr char kTemporaryMark[] = ".zodidi-";
// sizeof counts the terminating zero, so one is taken off: the mark is 8 characters long.
constexpr size_t kMarkSize = sizeof kTemporaryMark - 1;
constexpr size_t kRandomSize = 6;

// A single write may take only part of the bytes, so the loop goes on from `done` until all are
// out; empty input succeeds without a call.
bool writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno, so one is supplied for the caller to report.
    if (n == 0) errno = ENOSPC;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The mask can only be read by setting it, so it is cleared for a moment and put back.
mode_t currentUmask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

}  // namespace

bool writeFileAtomically(const std::string& name, const std::string& bytes, std::string* why) {
  std::string temporary = name + kTemporaryMark + "XXXXXX";
  // mkstemp overwrites the X's in place; rename and unlink below need that final name.
  int fd = ::mkstemp(&temporary[0]);
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  int error = 0;
  // Keeps the first error only. The later steps still run after a failure, so the descriptor is
  // closed in every case.
  auto check = [&error](bool ok) {
    if (!ok && error == 0) error = errno != 0 ? errno : EIO;
  };
  check(writeAll(fd, bytes));
  check(::fchmod(fd, 0666 & ~currentUmask()) == 0);  // mkstemp made it 0600
  // Closing can report a delayed write error, so it comes before the rename: on failure the old
  // file under `name` stays as it was.
  check(::close(fd) == 0);
  if (error == 0) check(::rename(temporary.c_str(), name.c_str()) == 0);
  if (error != 0) {
    ::unlink(temporary.c_str());
    *why = std::strerror(error);
  }
  return error == 0;
}

bool isTemporaryName(const std::string& entry) {
  // At least one character must precede the mark: "a.bmp.zodidi-Ab12Cd" has 19 characters, which
  // puts the mark at 19 - 8 - 6 = 5.
  if (entry.size() <= kMarkSize + kRandomSize) return false;
  const size_t mark = entry.size() - kMarkSize - kRandomSize;
  if (entry.compare(mark, kMarkSize, kTemporaryMark) != 0) return false;
  // mkstemp fills in letters and digits only.
  for (size_t i = mark + kMarkSize; i < entry.size(); ++i) {
    const char c = entry[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

int removeLeftTemporaries(const std::vector<std::string>& kept) {
  std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir("."), closedir);
  if (!folder) return 0;
  // Kept files are known by device and inode, so another spelling of a name, or a link to the
  // file, still protects it.
  std::set<std::pair<dev_t, ino_t>> keptFiles;
  for (const std::string& name : kept) {
    struct stat info;
    if (::stat(name.c_str(), &info) == 0) keptFiles.emplace(info.st_dev, info.st_ino);
  }
  int removed = 0;
  while (const dirent* entry = ::readdir(folder.get())) {
    if (!isTemporaryName(entry->d_name)) continue;
    struct stat info;
    // lstat looks at the entry itself, so a symbolic link is passed over whatever it points to.
    if (::lstat(entry->d_name, &info) != 0 || !S_ISREG(info.st_mode) ||
        keptFiles.count({info.st_dev, info.st_ino}) != 0)
      continue;
    if (::unlink(entry->d_name) == 0) ++removed;
  }
  return removed;
}
