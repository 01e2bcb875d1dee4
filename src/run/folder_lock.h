// SPDX-License-Identifier: GPL-3.0-or-later
// One run at a time in a folder: the lock a run holds on the current folder from
// its parsed arguments until its encoder has ended.
#ifndef ZODIDI_FOLDER_LOCK_H_
#define ZODIDI_FOLDER_LOCK_H_

#include <string>
#include <vector>

#include "run/failure.h"

/// The current folder, held open and locked by this run; fd is -1 when the folder
/// could not be locked and the run goes on without it.
struct FolderLock {
  int fd = -1;
};

/// Locks the current folder for this run and, once it holds it, removes the
/// temporaries that a killed run left there (not those that are one of `frames`),
/// with a line saying how many. The open folder is inherited by the encoder, so the
/// lock lasts until both have ended, however they end. False, with the line that
/// says so in *failure, when another run holds the folder; where the folder cannot
/// be locked at all, prints a line saying so and goes on, removing nothing.
bool lockCurrentFolder(FolderLock* lock, const std::vector<std::string>& frames, Failure* failure);

/// Lets go of the folder.
void unlockCurrentFolder(FolderLock* lock);

#endif  // ZODIDI_FOLDER_LOCK_H_
