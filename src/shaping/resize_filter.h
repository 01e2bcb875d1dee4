// SPDX-License-Identifier: GPL-3.0-or-later
// The filters frames can be resized with.
#ifndef ZODIDI_RESIZE_FILTER_H_
#define ZODIDI_RESIZE_FILTER_H_

/// `lanczos` weighs the neighbourhood of each output pixel; `point` takes the one
/// source pixel nearest to it, so no colour appears that the frame does not have.
enum class FrameFilter { kLanczos, kPoint };

#endif  // ZODIDI_RESIZE_FILTER_H_
