// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSMatrixResampler.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <new>

namespace KS
{

MatrixResampler::MatrixResampler (double from, double to) : fromRate (from), toRate (to)
{
    const auto io = soxr_io_spec (SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const auto quality = soxr_quality_spec (SOXR_VHQ, 0);
    soxr_error_t error = nullptr;
    resampler = soxr_create (fromRate, toRate, 1, &error, &io, &quality, nullptr);
    if (error != nullptr || resampler == nullptr)
        throw std::bad_alloc();
}

MatrixResampler::~MatrixResampler()
{
    soxr_delete (resampler);
}

int64_t MatrixResampler::resampledLength (int64_t length) const
{
    return resampledLength (length, fromRate, toRate);
}

int64_t MatrixResampler::resampledLength (int64_t length, double fromRate, double toRate)
{
    // The tiny allowance keeps an exact product (441 taps at 44.1 -> 48 kHz: 480) from rounding up.
    return (int64_t) std::ceil ((double) length * toRate / fromRate - 1e-9);
}

void MatrixResampler::resample (const float* in, int64_t length, float* out)
{
    const auto wanted = (size_t) resampledLength (length);
    soxr_clear (resampler);

    // 1. The filter in, as far as libsoxr takes it; 2. the end of the input (null), until the
    //    output is complete or libsoxr has nothing more: it holds back its filter's delay until
    //    it knows where the input ends.
    const auto step = [&] (const float* from, size_t available, size_t& consumed, size_t& done) {
        size_t produced = 0;
        if (soxr_process (resampler, from, available, from != nullptr ? &consumed : nullptr, out + done,
                          wanted - done, &produced)
            != nullptr)
            throw std::bad_alloc();
        done += produced;
        return produced;
    };
    size_t done = 0;
    for (size_t taken = 0; taken < (size_t) length && done < wanted;)
    {
        size_t consumed = 0;
        if (step (in + taken, (size_t) length - taken, consumed, done) == 0 && consumed == 0)
            break;
        taken += consumed;
    }
    for (size_t unused = 0; done < wanted;)
        if (step (nullptr, 0, unused, done) == 0)
            break;
    std::fill (out + done, out + wanted, 0.0f);

    // 3. The same gain at every frequency: see the class comment.
    const auto scale = (float) (fromRate / toRate);
    std::for_each (out, out + wanted, [scale] (float& tap) { tap *= scale; });
}

} // namespace KS
