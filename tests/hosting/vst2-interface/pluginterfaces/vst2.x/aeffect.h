// SPDX-License-Identifier: GPL-3.0-or-later
// The VST 2.4 interface for the test host: Debian's fst-dev (see aeffectx.h for the one change).
#pragma once
#include <pluginterfaces/fst/aeffect.h>
