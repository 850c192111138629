// SPDX-License-Identifier: GPL-3.0-or-later
// KS::FilterReloader with real files, a real thread and JUCE's real message loop (see
// MessageLoopTestMain.cpp). Modification times are set explicitly with utimensat, so the tests
// control which whole second a "save" falls into instead of waiting for the clock. The settle
// delay is shortened from its default of 1000 ms to keep the suite quick.
#include "KSFilterChangeMessage.h"
#include "KSFilterReloader.h"
#include "TestAudioFiles.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <vector>

namespace
{
constexpr int kPeriodMs = 50;
constexpr int kSettleMs = 250;
// Scheduling slack on a loaded 2-core machine; generous, since a late message is not the fault
// these tests look for (a missing, duplicated, early or wrongly addressed one is).
constexpr double kSlackMs = 1500.0;

struct Received
{
    juce::String path;
    double atMs;
    bool onMessageThread;
};

/** The recipient: records each message with its arrival time. */
class Recorder : public juce::MessageListener
{
public:
    void handleMessage (const juce::Message& message) override
    {
        const auto* change = dynamic_cast<const KS::FilterChangeMessage*> (&message);
        std::lock_guard<std::mutex> lock (mutex);
        received.push_back ({ change != nullptr ? change->path : juce::String ("<not a change message>"),
                              juce::Time::getMillisecondCounterHiRes(),
                              juce::MessageManager::getInstance()->isThisTheMessageThread() });
        arrived.notify_all();
    }

    /** Waits until `count` messages have arrived or `timeoutMs` has passed; returns them all. */
    std::vector<Received> waitFor (size_t count, double timeoutMs)
    {
        std::unique_lock<std::mutex> lock (mutex);
        arrived.wait_for (lock, std::chrono::duration<double, std::milli> (timeoutMs),
                          [&] { return received.size() >= count; });
        return received;
    }

    std::vector<Received> all()
    {
        std::lock_guard<std::mutex> lock (mutex);
        return received;
    }

private:
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Received> received;
};

/** Sets the file's modification time to `second` plus `nanoseconds`. */
void setModificationTime (const juce::File& file, time_t second, long nanoseconds = 0)
{
    const timespec times[2] = { { second, nanoseconds }, { second, nanoseconds } };
    ASSERT_EQ (utimensat (AT_FDCWD, file.getFullPathName().toRawUTF8(), times, 0), 0);
}

/** A save: new contents, then the given modification time. */
void save (const juce::File& file, const juce::String& contents, time_t second, long nanoseconds = 0)
{
    ASSERT_TRUE (file.replaceWithText (contents));
    setModificationTime (file, second, nanoseconds);
}

double now()
{
    return juce::Time::getMillisecondCounterHiRes();
}

class FilterReloaderTest : public testing::Test
{
protected:
    void SetUp() override
    {
        save (watched, "matrix v1", baseSecond);
        reloader.setPeriod (kPeriodMs);
        reloader.setSettleDelay (kSettleMs);
    }

    void TearDown() override
    {
        reloader.stop();
        drainMessageQueue();
    }

    void startOn (const juce::File& file)
    {
        ASSERT_TRUE (reloader.setWatchedFile (file));
        ASSERT_TRUE (reloader.setRecipient (&recorder));
        ASSERT_TRUE (reloader.start());
    }

    /** Every message posted so far has been delivered once a message posted now has run. */
    static void drainMessageQueue()
    {
        juce::WaitableEvent done;
        juce::MessageManager::callAsync ([&done] { done.signal(); });
        ASSERT_TRUE (done.wait (5000));
    }

    /** Long enough for any message a change could cause to arrive. */
    static void waitOutOneCycle()
    {
        juce::Thread::sleep (kPeriodMs + kSettleMs + 300);
    }

    // Well in the past, so that the file system's own clock never produces the same second.
    const time_t baseSecond = time (nullptr) - 1000;
    KSTest::ScratchDirectory scratch;
    const juce::File watched = scratch.file ("matrix.wav");
    Recorder recorder;
    KS::FilterReloader reloader;
};
} // namespace

TEST_F (FilterReloaderTest, SaveYieldsOneMessageAfterTheSettleDelayWithTheFullPath)
{
    startOn (watched);
    waitOutOneCycle();
    EXPECT_TRUE (recorder.all().empty()) << "an unchanged file must not be reported";
    // Named for the operating system too (15 characters at most: JUCE's name is one too long).
    char osName[16] = {};
    pthread_getname_np ((pthread_t) reloader.getThreadId(), osName, sizeof (osName));
    EXPECT_STREQ (osName, "KSReloader");

    const double savedAt = now();
    save (watched, "matrix v2", baseSecond + 10);
    const auto received = recorder.waitFor (1, kPeriodMs + kSettleMs + kSlackMs);
    ASSERT_EQ (received.size(), 1u);
    EXPECT_EQ (received[0].path, watched.getFullPathName());
    EXPECT_TRUE (received[0].onMessageThread);
    const double delay = received[0].atMs - savedAt;
    EXPECT_GE (delay, kSettleMs) << "posted before the settle delay";
    EXPECT_LE (delay, kPeriodMs + kSettleMs + kSlackMs);

    waitOutOneCycle();
    EXPECT_EQ (recorder.all().size(), 1u) << "one save, one message";
}

TEST_F (FilterReloaderTest, TwoSavesWithinOneSecondYieldOneMessage)
{
    startOn (watched);
    // The second save comes after the reloader has polled the first (period 50 ms) and has the
    // same whole second: only the second changes what is compared.
    save (watched, "matrix v2", baseSecond + 20, 100'000'000);
    juce::Thread::sleep (3 * kPeriodMs);
    save (watched, "matrix v3", baseSecond + 20, 700'000'000);

    waitOutOneCycle();
    waitOutOneCycle();
    const auto received = recorder.all();
    ASSERT_EQ (received.size(), 1u);
    EXPECT_EQ (received[0].path, watched.getFullPathName());
}

TEST_F (FilterReloaderTest, DeletingAndRestoringTheFileYieldOneMessageEach)
{
    startOn (watched);
    ASSERT_TRUE (watched.deleteFile());
    auto received = recorder.waitFor (1, kPeriodMs + kSettleMs + kSlackMs);
    ASSERT_EQ (received.size(), 1u) << "a vanished file is a change";
    EXPECT_EQ (received[0].path, watched.getFullPathName());

    save (watched, "matrix restored", baseSecond);
    received = recorder.waitFor (2, kPeriodMs + kSettleMs + kSlackMs);
    waitOutOneCycle();
    received = recorder.all();
    ASSERT_EQ (received.size(), 2u) << "the restored file is a second change, and only that";
    EXPECT_EQ (received[1].path, watched.getFullPathName());
}

TEST_F (FilterReloaderTest, StopEndsAPendingChangeAndARestartWatchesTheNewFile)
{
    // Stopping a reloader that never started does nothing and returns at once.
    KS::FilterReloader idle;
    double before = now();
    idle.stop();
    EXPECT_LT (now() - before, 50.0);
    EXPECT_FALSE (idle.start()) << "no recipient, no thread";

    // Stop during the settle delay: it returns without waiting the delay out, and the change
    // found is not posted.
    reloader.setSettleDelay (2000);
    startOn (watched);
    save (watched, "matrix v2", baseSecond + 30);
    juce::Thread::sleep (4 * kPeriodMs);
    before = now();
    reloader.stop();
    EXPECT_LT (now() - before, 500.0) << "stop waited for the sleeping thread";
    EXPECT_FALSE (reloader.isThreadRunning());

    // The processor's restart sequence on another file. The settle delay must be waited in full
    // even though the previous stop signalled the thread's wake-up.
    const auto other = scratch.file ("other.wav");
    save (other, "other v1", baseSecond);
    reloader.setSettleDelay (kSettleMs);
    startOn (other);
    save (watched, "matrix v3", baseSecond + 40);
    const double savedAt = now();
    save (other, "other v2", baseSecond + 40);
    const auto received = recorder.waitFor (1, kPeriodMs + kSettleMs + kSlackMs);
    ASSERT_EQ (received.size(), 1u);
    EXPECT_EQ (received[0].path, other.getFullPathName());
    EXPECT_GE (received[0].atMs - savedAt, kSettleMs);
    waitOutOneCycle();
    EXPECT_EQ (recorder.all().size(), 1u) << "the file watched before the restart is forgotten";
}

TEST_F (FilterReloaderTest, ConfigurationKeepsPreviousValuesOnBadInput)
{
    KS::FilterReloader fresh;
    EXPECT_EQ (fresh.getPeriod(), 1000);
    EXPECT_EQ (fresh.getSettleDelay(), 1000);
    for (int bad : { 0, -5 })
    {
        fresh.setPeriod (bad);
        EXPECT_EQ (fresh.getPeriod(), 1000) << "period " << bad;
    }
    fresh.setPeriod (250);
    fresh.setPeriod (0);
    EXPECT_EQ (fresh.getPeriod(), 250);

    ASSERT_TRUE (fresh.setWatchedFile (watched));
    EXPECT_EQ (fresh.getLastModified(), (int64_t) baseSecond * 1000);
    const KSTest::UnfedFifo fifo (scratch.file ("fifo.wav"));
    for (const auto& bad : { juce::File(), scratch.file ("missing.wav"), scratch.directory, fifo.file })
    {
        EXPECT_FALSE (fresh.setWatchedFile (bad)) << bad.getFullPathName();
        EXPECT_EQ (fresh.getPath(), watched.getFullPathName());
        EXPECT_EQ (fresh.getLastModified(), (int64_t) baseSecond * 1000);
    }
    EXPECT_EQ (KS::FilterReloader::modificationTime (scratch.file ("missing.wav").getFullPathName()), 0);
}

TEST_F (FilterReloaderTest, AConfIsWatchedWithEveryFileItNames)
{
    // The conf names a file in a folder of its own; a change to it, to the conf, and to a file
    // the conf names only after its own change each give one message carrying the conf's path.
    ASSERT_TRUE (scratch.file ("irs").createDirectory());
    const auto ir = scratch.file ("irs/ir.wav"), later = scratch.file ("irs/later.wav");
    save (ir, "response", baseSecond);
    save (later, "response", baseSecond);
    const auto conf = scratch.file ("matrix.conf");
    save (conf, "/convolver/new 1 1 1024 0\n/cd irs\n/impulse/read 1 1 1 0 0 0 1 ir.wav\n", baseSecond);
    startOn (conf);
    waitOutOneCycle();
    EXPECT_TRUE (recorder.all().empty()) << "nothing changed";

    setModificationTime (ir, baseSecond + 1);
    auto received = recorder.waitFor (1, kPeriodMs + kSettleMs + kSlackMs);
    ASSERT_EQ (received.size(), 1u) << "a named file changed";
    EXPECT_EQ (received[0].path, conf.getFullPathName());

    save (conf, "/convolver/new 1 1 1024 0\n/cd irs\n/impulse/read 1 1 1 0 0 0 1 ir.wav\n"
                "/impulse/read 1 1 1 0 0 0 1 later.wav\n",
          baseSecond + 2);
    received = recorder.waitFor (2, kPeriodMs + kSettleMs + kSlackMs);
    ASSERT_EQ (received.size(), 2u) << "the conf changed";

    setModificationTime (later, baseSecond + 3);
    received = recorder.waitFor (3, kPeriodMs + kSettleMs + kSlackMs);
    ASSERT_EQ (received.size(), 3u) << "a file the conf names since its change changed";
    waitOutOneCycle();
    EXPECT_EQ (recorder.all().size(), 3u);
}
