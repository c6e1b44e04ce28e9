/*
 * Checks how events are handed to listeners and callables, how a forwarder passes them to a
 * replaceable target, and how a pool gives out numeric ids. A listenable refers to its listeners
 * weakly and calls them in order of registration, then the callables in order of their ids. The
 * tests observe this through a shared journal of names or a counter. They also change
 * registrations during a firing and from several threads, where a firing under way and a removal
 * can overlap.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "lib_pelix_cpp/base/pelix_listener.h"

namespace {

using Pelix::DefaultListenable;
using Pelix::ForwardedListener;
using Pelix::ForwardingListener;
using Pelix::FunctionListener;
using Pelix::IdPool;
using Pelix::Listener;

struct Event {
    int value;
};

// Appends its name to a shared journal for each event.
class Recorder : public Listener<Event> {
  public:
    // The journal is borrowed, so it must outlive the recorder; the tests declare it first.
    Recorder(std::string name, std::vector<std::string>* journal)
        : name_(std::move(name)), journal_(journal) {}
    void handleEvent(const Event&) override { journal_->push_back(name_); }

  private:
    std::string name_;
    std::vector<std::string>* journal_;
};

// Registrations are mixed on purpose as fn1, A, fn2, B, so that the expected A, B, fn1, fn2 cannot
// come from plain order of arrival. The callables get ids 1 and 2, so listeners do not use up ids.
TEST(DefaultListenable, ListenersComeFirstInRegistrationOrderThenCallablesByIdentifier) {
    DefaultListenable<Event> listenable;
    std::vector<std::string> journal;
    auto a = std::make_shared<Recorder>("A", &journal);
    auto b = std::make_shared<Recorder>("B", &journal);
    // Callables registered before the listeners still come after them.
    EXPECT_EQ(listenable.addListenerFn([&](const Event&) { journal.push_back("fn1"); }), 1u);
    listenable.addListener(a);
    EXPECT_EQ(listenable.addListenerFn([&](const Event&) { journal.push_back("fn2"); }), 2u);
    listenable.addListener(b);
    listenable.addListener(a);  // already listed: still called once
    listenable.fireEvent(Event{1});
    EXPECT_EQ(journal, (std::vector<std::string>{"A", "B", "fn1", "fn2"}));
}

TEST(DefaultListenable, ListenerGoneBeforeAFiringIsSkipped) {
    DefaultListenable<Event> listenable;
    std::vector<std::string> journal;
    auto a = std::make_shared<Recorder>("A", &journal);
    auto b = std::make_shared<Recorder>("B", &journal);
    listenable.addListener(a);
    listenable.addListener(b);
    // Destroys the recorder, as the listenable has no strong reference to it. Two firings then
    // give B twice.
    a.reset();
    listenable.fireEvent(Event{1});
    listenable.fireEvent(Event{2});
    EXPECT_EQ(journal, (std::vector<std::string>{"B", "B"}));
}

// The allocator hands a freed listener's address to the next one often
// enough; here both are built in the same storage to make sure of it.
TEST(DefaultListenable, NewListenerAtAGoneOnesAddressIsRegistered) {
    DefaultListenable<Event> listenable;
    std::vector<std::string> journal;
    // Declared before the pointers that use it, so it outlives them. The deleter runs the
    // destructor alone, since this memory was not allocated and must not be freed.
    alignas(Recorder) unsigned char storage[sizeof(Recorder)];
    auto inPlace = [&](const char* name) {
        return std::shared_ptr<Recorder>(new (storage) Recorder(name, &journal),
                                         [](Recorder* r) { r->~Recorder(); });
    };
    auto old = inPlace("old");
    auto b = std::make_shared<Recorder>("B", &journal);
    listenable.addListener(old);
    listenable.addListener(b);
    old.reset();  // gone without being removed
    auto renewed = inPlace("new");
    // The address equals that of the expired entry. Comparing addresses alone would take this for
    // a listener already listed and leave it out; it has to count as new and go after B.
    listenable.addListener(renewed);
    listenable.addListener(renewed);  // and listed once
    listenable.fireEvent(Event{1});
    EXPECT_EQ(journal, (std::vector<std::string>{"B", "new"})) << "a new registration, last";
    // Removal goes by raw address, and must hit the renewed listener and not merely the entry left
    // by the old one.
    listenable.removeListener(renewed.get());
    journal.clear();
    listenable.fireEvent(Event{2});
    EXPECT_EQ(journal, (std::vector<std::string>{"B"}));
}

TEST(DefaultListenable, RemovalsTakeEffectFromTheNextFiring) {
    DefaultListenable<Event> listenable;
    std::vector<std::string> journal;
    auto b = std::make_shared<Recorder>("B", &journal);
    uint32_t fn = 0;
    // A listener that removes itself, B and the callable while it runs.
    class Remover : public Listener<Event> {
      public:
        // Filled in after construction, because the callable needs the pointer to its own
        // listener. It captures that pointer by reference; a copy would make the object keep
        // itself alive.
        std::function<void()> onEvent;
        void handleEvent(const Event&) override { onEvent(); }
    };
    auto remover = std::make_shared<Remover>();
    remover->onEvent = [&] {
        journal.push_back("remover");
        listenable.removeListener(remover.get());
        listenable.removeListener(b.get());
        listenable.removeListenerFn(fn);
    };
    listenable.addListener(remover);
    listenable.addListener(b);
    // The callable inside remover sees fn by reference, so the id has to be stored before the
    // first firing.
    fn = listenable.addListenerFn([&](const Event&) { journal.push_back("fn"); });
    listenable.fireEvent(Event{1});
    // B and fn are still called although they were removed earlier in the same firing: whom to
    // call is settled when the firing begins.
    EXPECT_EQ(journal, (std::vector<std::string>{"remover", "B", "fn"}));
    journal.clear();
    listenable.fireEvent(Event{2});
    EXPECT_TRUE(journal.empty());
}

// Id 0 stands for "no registration": it is what a null callable gets, and removing it does
// nothing. The count ends at 2 because the first callable sees event 1 and the second sees event
// 2.
TEST(DefaultListenable, CallableIdentifiersAreNeverReused) {
    DefaultListenable<Event> listenable;
    int calls = 0;
    uint32_t first = listenable.addListenerFn([&](const Event&) { ++calls; });
    listenable.removeListenerFn(0);  // names nothing
    listenable.removeListenerFn(999);
    listenable.fireEvent(Event{1});
    EXPECT_EQ(calls, 1);
    listenable.removeListenerFn(first);
    uint32_t second = listenable.addListenerFn([&](const Event&) { ++calls; });
    EXPECT_NE(second, first);
    EXPECT_EQ(listenable.addListenerFn(nullptr), 0u);
    listenable.fireEvent(Event{2});
    EXPECT_EQ(calls, 2);
}

TEST(DefaultListenable, ListenerPassesEventAlong) {
    DefaultListenable<Event> listenable;
    int seen = 0;
    auto fn = std::make_shared<FunctionListener<Event>>([&](const Event& e) { seen = e.value; });
    listenable.addListener(fn);
    listenable.fireEvent(Event{42});
    EXPECT_EQ(seen, 42);
    FunctionListener<Event> empty(nullptr);
    empty.handleEvent(Event{1});  // dropped, not a crash
}

// A target of a forwarder, as an owner that is not held by the sender.
class Target : public ForwardedListener<Event> {
  public:
    void handleEvent(const Event& e) override { last = e.value; }
    int last = 0;
};

// The forwarder does not keep its target alive. The target's last value staying at 2 after event 3
// shows that a null target detaches it; the last call shows that an expired one is not reached.
TEST(ForwardingListener, ForwardsToALiveTargetAndDropsOtherwise) {
    ForwardingListener<Event> forwarder;
    forwarder.handleEvent(Event{1});  // never pointed anywhere
    auto target = std::make_shared<Target>();
    forwarder.setForwardedListener(target);
    forwarder.handleEvent(Event{2});
    EXPECT_EQ(target->last, 2);
    forwarder.setForwardedListener(nullptr);
    forwarder.handleEvent(Event{3});
    EXPECT_EQ(target->last, 2);
    forwarder.setForwardedListener(target);
    target.reset();
    forwarder.handleEvent(Event{4});  // target gone: dropped silently
}

// Id 1 is free again, yet 3 comes next: the search goes on from the last id given out, so a
// released one is not reused straight away.
TEST(IdPool, HandsOutIncreasingIdentifiersAndComesBackToReleasedOnesLater) {
    IdPool<unsigned short, 1, 65535> pool;
    unsigned short id = 0;
    ASSERT_TRUE(pool.allocate(id));
    EXPECT_EQ(id, 1);
    ASSERT_TRUE(pool.allocate(id));
    EXPECT_EQ(id, 2);
    pool.release(1);
    ASSERT_TRUE(pool.allocate(id));
    EXPECT_EQ(id, 3);
}

TEST(IdPool, SkipsIdentifiersInUseWrapsRoundAndKnowsWhenAllAreTaken) {
    IdPool<unsigned, 1, 3> pool;
    unsigned id = 0;
    ASSERT_TRUE(pool.allocate(id));  // 1
    ASSERT_TRUE(pool.allocate(id));  // 2, cursor at 3
    pool.release(2);
    ASSERT_TRUE(pool.allocate(id));
    EXPECT_EQ(id, 3u);
    // Cursor wrapped to 1, which is in use: the next free one is 2.
    ASSERT_TRUE(pool.allocate(id));
    EXPECT_EQ(id, 2u);
    EXPECT_FALSE(pool.allocate(id));
    // With 1, 2 and 3 all in use, the id just released is the one that can be given.
    pool.release(3);
    ASSERT_TRUE(pool.allocate(id));
    EXPECT_EQ(id, 3u);
    pool.release(7);  // never handed out: nothing changes
    EXPECT_FALSE(pool.allocate(id));
}

TEST(IdPool, FullRangeOfTheType) {
    IdPool<uint8_t, 0, 255> pool;
    uint8_t id = 0;
    // The counter is an int because a uint8_t could not reach 256. After id 255 the search has to
    // wrap within the type and still end once it finds all 256 taken.
    for (int i = 0; i < 256; ++i) {
        ASSERT_TRUE(pool.allocate(id));
        EXPECT_EQ(id, i);
    }
    EXPECT_FALSE(pool.allocate(id));
}

// Registering and removing from several threads while another fires.
TEST(StressListenable, ThreadsRegisterAndRemoveWhileEventsFire) {
    DefaultListenable<Event> listenable;
    std::atomic<bool> stop{false};
    std::atomic<int> received{0};
    std::thread firer([&] {
        // Fires until the workers are done, so that registrations and removals keep meeting a
        // firing in progress.
        while (!stop.load()) {
            listenable.fireEvent(Event{1});
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                // Each listener lives for one round. How many events reach it depends on timing,
                // so received has no expected value and is compared just before and after the last
                // firing.
                auto l = std::make_shared<FunctionListener<Event>>(
                    [&](const Event&) { received.fetch_add(1, std::memory_order_relaxed); });
                listenable.addListener(l);
                uint32_t fn = listenable.addListenerFn(
                    [&](const Event&) { received.fetch_add(1, std::memory_order_relaxed); });
                listenable.removeListener(l.get());
                listenable.removeListenerFn(fn);
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    // Set after the workers have joined, and the firing thread is joined before the count is read,
    // so that nothing can still change it.
    stop = true;
    firer.join();
    // Everything was removed again: a last firing reaches nobody.
    int before = received.load();
    listenable.fireEvent(Event{2});
    EXPECT_EQ(received.load(), before);
}

}  // namespace
