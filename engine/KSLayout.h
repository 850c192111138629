// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace KS
{

/** Which cells of a matrix connect inputs to outputs.

    The enumerators' values are the "MODE" parameter's choice indices, which the saved state
    stores: layoutIndex() and layoutFromIndex() are the only conversions, used where an index is
    stored, shown or read back. */
enum class Layout
{
    multi = 0,   // "Multi": every output sums every input through its own cell (o, i)
    diagonal = 1 // "Diagonal": output k hears input k only, through cell (k, k); square matrices
};

/** The "MODE" choice index of `layout`: 0 "Multi", 1 "Diagonal". */
constexpr int layoutIndex (Layout layout) noexcept
{
    return layout == Layout::diagonal ? 1 : 0;
}

/** The layout a stored "MODE" index names; any index but 1 is "Multi", as the parameter's
    first choice. */
constexpr Layout layoutFromIndex (int index) noexcept
{
    return index == 1 ? Layout::diagonal : Layout::multi;
}

} // namespace KS
