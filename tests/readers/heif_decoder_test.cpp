// SPDX-License-Identifier: GPL-3.0-or-later
#include "readers/heif_decoder.h"

#include <gtest/gtest.h>
