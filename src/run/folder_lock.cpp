// SPDX-License-Identifier: GPL-3.0-or-later
#include "run/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "writers/atomic_file.h"

bool lockCurrentFolder(FolderLock* lock, const std::vector<std::string>& frames, Failure* failure) {
  // Not close-on-exec: the encoder holds the same open folder, and with it the lock,
  // so that a run killed while its encoder reads the chunks keeps the folder until
  // the encoder is done with them.
  int fd = ::open(".", O_RDONLY | O_DIRECTORY);
  int result = fd < 0 ? -1 : 0;
  if (fd >= 0) {
    while ((result = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
  }
  if (result != 0) {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    if (error == EWOULDBLOCK) return fail(failure, "ERROR: another run is writing in this folder");
    // No lock support (ENOLCK, as on NFS), or a folder this user cannot open.
    std::printf("This folder cannot be locked (%s): a second run here would not be stopped\n",
                std::strerror(error));
    return true;
  }
  lock->fd = fd;
  const int removed = removeLeftTemporaries(frames);
  if (removed > 0)
    std::printf("Removed %d temporary file%s left by an interrupted run\n", removed,
                removed == 1 ? "" : "s");
  return true;
}

void unlockCurrentFolder(FolderLock* lock) {
  if (lock->fd >= 0) ::close(lock->fd);
  lock->fd = -1;
}
