// SPDX-License-Identifier: GPL-3.0-or-later
// SOFA files as matrix files: KS::Convolver::setFilterMatrix reads them through libmysofa with
// measurement i as input i and receiver o as output o. The fixtures in tests/fixtures/sofa were
// written with netCDF4 (make-sofa-fixtures.py there); their taps follow sofaTestTap().
#include "EngineDriver.h"
#include "KSSofaFile.h"
#include "ReferenceDsp.h"
#include "TestAudioFiles.h"

#include <gtest/gtest.h>

using namespace KSTest;

namespace
{
juce::File fixture (const char* name)
{
    return juce::File (KS_SOFA_FIXTURES).getChildFile (name);
}

struct LoadedSofa
{
    int result = 0;
    juce::String log;
};

/** Loads `path` into a fresh inputs x outputs convolver (Multi) and returns the result and the log. */
LoadedSofa load (const juce::String& path, int inputs, int outputs, const ScratchDirectory& scratch,
                 std::unique_ptr<KS::Convolver>& convolver)
{
    const auto logFile = scratch.file ("kestrune.log");
    logFile.deleteFile();
    TestProperties props;
    props.ins = inputs;
    props.outs = outputs;
    convolver = std::make_unique<KS::Convolver> (std::make_shared<juce::FileLogger> (logFile, "", 0));
    convolver->create (props);
    convolver->hostSampleRate = 48000;
    LoadedSofa loaded;
    loaded.result = convolver->setFilterMatrix (path, inputs, outputs);
    loaded.log = logFile.loadFileAsString();
    return loaded;
}
} // namespace

TEST (SofaMatrix, MeasurementsAreInputsAndReceiversAreOutputs)
{
    ScratchDirectory scratch;
    std::unique_ptr<KS::Convolver> convolver;
    const auto loaded = load (fixture ("general-3x4.sofa").getFullPathName(), 3, 4, scratch, convolver);
    ASSERT_GT (loaded.result, 0) << loaded.log;
    const auto& engine = convolver->freeEngine();
    ASSERT_EQ (engine.filterLength, 20);
    for (int o = 0; o < 4; ++o)
        for (int i = 0; i < 3; ++i)
        {
            KS::ArrayOf<float> taps; // recovered from the spectra the engine keeps: FFT round-off
            engine.recoverCellTaps (*engine.cells.cell (o, i), taps);
            for (int n = 0; n < 20; ++n)
                ASSERT_NEAR (taps.data[n], sofaTestTap (i, o, n), fftTolerance (1024))
                    << "cell (" << o << ", " << i << ") tap " << n;
        }

    KS::SofaFile sofa;
    ASSERT_TRUE (sofa.read (fixture ("hrir-14x2.sofa").getFullPathName()));
    EXPECT_EQ (sofa.description(), "SOFA SimpleFreeFieldHRIR, 14 measurements x 2 receivers");
    double azimuth = 0.0, elevation = 0.0;
    sofa.sourceDirection (11, azimuth, elevation);
    EXPECT_NEAR (azimuth, -30.0, 1e-4) << "330 degrees, as -180 to 180";
    sofa.sourceDirection (13, azimuth, elevation);
    EXPECT_NEAR (elevation, 45.0, 1e-4);
}

TEST (SofaMatrix, SetsThePluginCannotUseAreRefusedWithTheReason)
{
    ScratchDirectory scratch;
    juce::MemoryBlock whole;
    ASSERT_TRUE (fixture ("general-3x4.sofa").loadFileAsData (whole));
    ASSERT_TRUE (scratch.file ("cut.sofa").replaceWithData (whole.getData(), whole.getSize() / 2));
    ASSERT_TRUE (scratch.file ("text.sofa").replaceWithText ("not a SOFA file"));

    struct Case
    {
        const char* name;
        juce::String path;
        const char* reason;
    };
    const Case cases[] = {
        { "65 measurements", fixture ("too-many-65x1.sofa").getFullPathName(), "more than 64 measurements or receivers" },
        { "no sample rate", fixture ("no-rate.sofa").getFullPathName(), "no usable sample rate" },
        { "cut in half", scratch.file ("cut.sofa").getFullPathName(), "not a SOFA file libmysofa can read" },
        { "not HDF5 at all", scratch.file ("text.sofa").getFullPathName(), "not a SOFA file libmysofa can read" },
        { "missing", scratch.file ("none.sofa").getFullPathName(), "no such file" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        std::unique_ptr<KS::Convolver> convolver;
        const auto loaded = load (c.path, 1, 1, scratch, convolver);
        EXPECT_EQ (loaded.result, 0);
        EXPECT_TRUE (loaded.log.contains ("Cannot read matrix file " + c.path + ": ") && loaded.log.contains (c.reason))
            << loaded.log;
        EXPECT_TRUE (convolver->muted.load()) << "nothing switched in";
    }
}
