// SPDX-License-Identifier: GPL-3.0-or-later
// Linked into JUCE's LV2 manifest helper, which loads the freshly built plug-in to write its
// Turtle files and so constructs one instance, with its log. Before the helper's main runs, this
// points XDG_STATE_HOME at the build tree, so that building never writes into the builder's own
// log folder.
#include <cstdlib>

namespace
{
const int stateHomeRedirected = setenv ("XDG_STATE_HOME", KS_LV2_HELPER_STATE_HOME, 1);
} // namespace
