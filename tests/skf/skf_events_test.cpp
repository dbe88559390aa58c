// Device events: insertion and removal of virtual tokens while a thread
// waits, cancellation with and without a waiter, and a name buffer that is
// too small (the event waits for the next call).
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "skf_fixture.h"

namespace {

using skft::Bed;
using skft::SkfTest;

struct Event {
    ULONG rv = 0xFFFFFFFF;
    ULONG event = 77;
    std::string name;
};

Event WaitOnce(ULONG bufLen = 260) {
    Event e;
    char name[300];
    memset(name, 'x', sizeof name);
    ULONG len = bufLen;
    e.rv = SKF_WaitForDevEvent(name, &len, &e.event);
    if (e.rv == SAR_OK && e.event != 77) e.name.assign(name, strnlen(name, len));
    return e;
}

// Runs a wait on another thread; the caller then changes the tokens.
std::future<Event> StartWaiter() {
    auto f = std::async(std::launch::async, [] { return WaitOnce(); });
    // Give the waiter time to take its first snapshot; correctness does not
    // depend on it, only which change is reported.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return f;
}

Event Finish(std::future<Event>& f) {
    // A hang guard, not a timing check.
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "waiter did not return";
        SKF_CancelWaitForDevEvent();
    }
    return f.get();
}

TEST_F(SkfTest, EventsForPresentPluggedAndUnpluggedTokens) {
    int a = Plug();
    ASSERT_GE(a, 0);
    std::string nameA = Name(a);

    // The first wait reports the token that is already there.
    Event e = WaitOnce();
    EXPECT_EQ(SAR_OK, e.rv);
    EXPECT_EQ(1u, e.event);
    EXPECT_EQ(nameA, e.name);

    auto w = StartWaiter();
    Bed().Unplug(a);
    e = Finish(w);
    EXPECT_EQ(SAR_OK, e.rv);
    EXPECT_EQ(2u, e.event);
    EXPECT_EQ(nameA, e.name);

    w = StartWaiter();
    int b = Plug();
    ASSERT_GE(b, 0);
    e = Finish(w);
    EXPECT_EQ(1u, e.event);
    EXPECT_EQ(Name(b), e.name);

    // A name buffer that is too small keeps that event for the next call.
    int c = Plug();
    ASSERT_GE(c, 0);
    e = WaitOnce(3);
    EXPECT_EQ(SAR_BUFFER_TOO_SMALL, e.rv);
    std::string nameC = Name(c);
    e = WaitOnce();
    EXPECT_EQ(1u, e.event);
    EXPECT_EQ(nameC, e.name);
    w = StartWaiter();
    Bed().Unplug(c);
    e = Finish(w);
    EXPECT_EQ(2u, e.event);
    EXPECT_EQ(nameC, e.name);

    char name[64];
    ULONG len = sizeof name, ev = 0;
    EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_WaitForDevEvent(nullptr, &len, &ev));
    EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_WaitForDevEvent(name, &len, nullptr));
}

TEST_F(SkfTest, CancelWithAndWithoutWaiter) {
    int a = Plug();
    ASSERT_GE(a, 0);
    // Removals left from an earlier test come first; then the present token.
    Event e;
    for (int i = 0; i < 6 && !(e.event == 1 && e.name == Name(a)); ++i) e = WaitOnce();
    ASSERT_EQ(1u, e.event);

    // With a waiter: it returns without an event.
    auto w = StartWaiter();
    EXPECT_EQ(SAR_OK, SKF_CancelWaitForDevEvent());
    e = Finish(w);
    EXPECT_EQ(SAR_OK, e.rv);
    EXPECT_EQ(77u, e.event);

    // A cancelled wait forgets the tokens: the present one is reported again.
    e = WaitOnce();
    EXPECT_EQ(1u, e.event);
    EXPECT_EQ(Name(a), e.name);

    // Without a waiter the request is withdrawn: a later wait still waits
    // for a real change.
    EXPECT_EQ(SAR_OK, SKF_CancelWaitForDevEvent());
    w = StartWaiter();
    int b = Plug();
    ASSERT_GE(b, 0);
    e = Finish(w);
    EXPECT_EQ(SAR_OK, e.rv);
    EXPECT_EQ(1u, e.event);
    EXPECT_EQ(Name(b), e.name);
}

}  // namespace
