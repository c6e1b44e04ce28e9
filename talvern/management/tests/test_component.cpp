/*
 * Checks the life cycle that a component base class imposes on its implementation's hooks, and the
 * set that holds components by id. A probe component writes each hook call to a journal, so a test
 * compares both the state reached and the exact order of hooks. The normal path is initialise,
 * start, stop, terminate; a call out of turn must be refused before a hook runs, and a failing
 * hook must be followed by its counterpart. The last tests drive whole sets, whose phases run in
 * id order.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "talvern/management/component.h"

namespace {

using Talvern::Management::AbstractPimplComponent;
using Talvern::Management::Component;
using Talvern::Management::Components;

// Uses EXPECT because gtest's fatal ASSERT macros work only in functions that return void. On a
// failure the pointer is handed back as it came.
std::shared_ptr<Pelix::EventLoopRuntime> make_runtime() {
    auto [err, rt] = Pelix::createEventLoopRuntime(nullptr, false);
    EXPECT_EQ(err, 0u);
    return rt;
}

// A component whose hooks write to a journal and fail on request.
class Probe : public AbstractPimplComponent {
  public:
    class Impl : public BaseImpl {
      public:
        // The journal may be null, in which case note() writes nothing; the class Other below
        // makes use of that. Otherwise it must outlive the component, whose destruction writes a
        // last "terminate".
        Impl(Pelix::Runtime& rt, std::vector<std::string>* journal)
            : BaseImpl(rt), journal_(journal) {}
        vel_error_t _initialise(const Components& set) override {
            note("initialise");
            // Null when the set holds no component of that id. Most tests have no Peer, and
            // initialising succeeds all the same.
            peer = set.find("Peer");
            return failInitialise;
        }
        void _terminate() override {
            note("terminate");
            // Drops the shared pointer taken in _initialise(). Two components that kept each other
            // this way would otherwise never be destroyed.
            peer.reset();
        }
        vel_error_t _start() override {
            note("start");
            return failStart;
        }
        void _stop() override { note("stop"); }

        std::shared_ptr<Component> self() const { return selfComponent(); }
        vel_error_t failInitialise = VEL_ERR_SUCCESS;
        vel_error_t failStart = VEL_ERR_SUCCESS;
        std::shared_ptr<Component> peer;

      private:
        void note(const char* what) {
            if (journal_ != nullptr) {
                journal_->push_back(what);
            }
        }
        std::vector<std::string>* journal_;
    };

    // The base class receives the implementation under its base type, so the constructor casts it
    // back to Impl. This gives tests access to the failure switches and to the peer without a
    // second object.
    Probe(Pelix::Runtime& rt, std::string id, std::vector<std::string>* journal = nullptr)
        : AbstractPimplComponent(std::move(id), std::make_shared<Impl>(rt, journal)),
          impl_(std::dynamic_pointer_cast<Impl>(getBaseImpl())) {}

    Impl& impl() { return *impl_; }

  private:
    std::shared_ptr<Impl> impl_;
};

class ComponentTest : public ::testing::Test {
  protected:
    std::shared_ptr<Probe> probe(const std::string& id = "Probe") {
        return std::make_shared<Probe>(*rt_, id, &journal_);
    }
    // The order of these members matters. They are destroyed from the last to the first, so
    // components still held by set_ find the journal and the runtime alive when they terminate.
    std::shared_ptr<Pelix::EventLoopRuntime> rt_ = make_runtime();
    std::vector<std::string> journal_;
    Components set_;
};

using Journal = std::vector<std::string>;

TEST_F(ComponentTest, WalksThroughItsStatesWithOneHookEach) {
    auto c = probe();
    EXPECT_EQ(c->getState(), Component::Allocated);
    EXPECT_EQ(c->getId(), "Probe");
    EXPECT_EQ(&c->getRuntime(), rt_.get());
    // The implementation knows its component only between initialise() and terminate(); before and
    // after that it gets null.
    EXPECT_EQ(c->impl().self(), nullptr);
    ASSERT_EQ(c->initialise(set_), VEL_ERR_SUCCESS);
    EXPECT_EQ(c->getState(), Component::Initialised);
    EXPECT_EQ(c->impl().self(), c);  // the implementation can hand its component on
    ASSERT_EQ(c->start(), VEL_ERR_SUCCESS);
    EXPECT_EQ(c->getState(), Component::Running);
    c->stop();
    EXPECT_EQ(c->getState(), Component::Initialised);
    c->stop();  // not running: no hook
    c->terminate();
    EXPECT_EQ(c->getState(), Component::Allocated);
    EXPECT_EQ(c->impl().self(), nullptr);
    EXPECT_EQ(journal_, (Journal{"initialise", "start", "stop", "terminate"}));
    // Terminated, it may be initialised again.
    EXPECT_EQ(c->initialise(set_), VEL_ERR_SUCCESS);
}

TEST_F(ComponentTest, CallsOutOfTurnAreRefusedWithoutAHook) {
    auto c = probe();
    EXPECT_EQ(c->start(), VEL_ERR_INVALIDSTATE);
    // The empty journal shows that the state is checked before the hook is called, so a refused
    // call leaves no trace in the implementation.
    EXPECT_TRUE(journal_.empty());
    ASSERT_EQ(c->initialise(set_), VEL_ERR_SUCCESS);
    EXPECT_EQ(c->initialise(set_), VEL_ERR_INVALIDSTATE);
    ASSERT_EQ(c->start(), VEL_ERR_SUCCESS);
    EXPECT_EQ(c->start(), VEL_ERR_INVALIDSTATE);
    EXPECT_EQ(c->initialise(set_), VEL_ERR_INVALIDSTATE);
    EXPECT_EQ(journal_, (Journal{"initialise", "start"}));
    EXPECT_EQ(c->getState(), Component::Running);
}

TEST_F(ComponentTest, FailedInitialiseTerminatesAndMayBeTriedAgain) {
    auto c = probe();
    c->impl().failInitialise = VEL_ERR_NOTFOUND;
    EXPECT_EQ(c->initialise(set_), VEL_ERR_NOTFOUND);
    EXPECT_EQ(c->getState(), Component::Allocated);
    // The terminate hook runs after a failed initialise hook, to undo whatever that one had done
    // before it gave up. It must therefore cope with a half-finished set-up.
    EXPECT_EQ(journal_, (Journal{"initialise", "terminate"}));
    c->impl().failInitialise = VEL_ERR_SUCCESS;
    EXPECT_EQ(c->initialise(set_), VEL_ERR_SUCCESS);
}

TEST_F(ComponentTest, FailedStartStopsAndMayBeTriedAgain) {
    auto c = probe();
    ASSERT_EQ(c->initialise(set_), VEL_ERR_SUCCESS);
    c->impl().failStart = VEL_ERR_ADDRINUSE;
    EXPECT_EQ(c->start(), VEL_ERR_ADDRINUSE);
    EXPECT_EQ(c->getState(), Component::Initialised);
    c->impl().failStart = VEL_ERR_SUCCESS;
    EXPECT_EQ(c->start(), VEL_ERR_SUCCESS);
    // The single "stop" belongs to the failed start, not to a call by the test. It takes the
    // component back to Initialised, from where the second start() is accepted.
    EXPECT_EQ(journal_, (Journal{"initialise", "start", "stop", "start"}));
}

TEST_F(ComponentTest, TerminateStopsARunningComponentFirst) {
    auto running = probe();
    ASSERT_EQ(running->initialise(set_), VEL_ERR_SUCCESS);
    ASSERT_EQ(running->start(), VEL_ERR_SUCCESS);
    journal_.clear();
    running->terminate();
    EXPECT_EQ(journal_, (Journal{"stop", "terminate"}));
    EXPECT_EQ(running->getState(), Component::Allocated);

    auto initialised = probe();
    ASSERT_EQ(initialised->initialise(set_), VEL_ERR_SUCCESS);
    journal_.clear();
    initialised->terminate();
    // No "stop" here, since a component that was never started has nothing to stop.
    EXPECT_EQ(journal_, (Journal{"terminate"}));
}

TEST_F(ComponentTest, DestructionTerminatesEvenANeverInitialisedComponent) {
    // The temporary pointer is the only owner, so the component is destroyed on this line. Its
    // terminate hook runs although initialise never did, so a hook must not rely on anything
    // _initialise() would have set.
    probe().reset();
    EXPECT_EQ(journal_, (Journal{"terminate"}));
    journal_.clear();
    {
        auto c = probe();
        ASSERT_EQ(c->initialise(set_), VEL_ERR_SUCCESS);
        ASSERT_EQ(c->start(), VEL_ERR_SUCCESS);
    }
    EXPECT_EQ(journal_, (Journal{"initialise", "start", "stop", "terminate"}));
}

TEST_F(ComponentTest, ComponentNotOwnedBySharedPointerIsRefused) {
    // initialise() needs a shared pointer to the component, which the implementation can later
    // hand on, and an object on the stack has no such owner. Its own "terminate" is written on
    // leaving the test, after the last check.
    Probe onStack(*rt_, "Alone", &journal_);
    EXPECT_EQ(onStack.initialise(set_), VEL_ERR_INVALIDSTATE);
    EXPECT_EQ(onStack.getState(), Component::Allocated);
    EXPECT_TRUE(journal_.empty());
}

TEST_F(ComponentTest, PeersAreFoundByIdAndClass) {
    auto peer = probe("Peer");
    auto c = probe();
    set_.add(peer);
    set_.add(c);
    ASSERT_EQ(c->initialise(set_), VEL_ERR_SUCCESS);
    EXPECT_EQ(c->impl().peer, peer);
    EXPECT_EQ(set_.find<Probe>("Peer"), peer);
    EXPECT_EQ(set_.find<Probe>("Nobody"), nullptr);
    // Found under the id, but not of the class asked for.
    class Other : public AbstractPimplComponent {
      public:
        explicit Other(Pelix::Runtime& rt)
            : AbstractPimplComponent("Other", std::make_shared<Probe::Impl>(rt, nullptr)) {}
    };
    set_.add(std::make_shared<Other>(*rt_));
    EXPECT_NE(set_.find("Other"), nullptr);
    EXPECT_EQ(set_.find<Probe>("Other"), nullptr);
    c->terminate();
    EXPECT_EQ(c->impl().peer, nullptr);  // released by _terminate
}

TEST_F(ComponentTest, SetHoldsOneComponentPerIdInByteOrder) {
    EXPECT_TRUE(set_.all().empty());
    // The service's ids, added in no particular order.
    const std::vector<std::string> ids{"ZidEderuv", "ProcessExecutor", "Zaz",
                                       "IfStats",   "HalvexClient",    "PacketMonitoring",
                                       "ChildProcesses"};
    for (const auto& id : ids) {
        set_.add(probe(id));
    }
    auto replacement = probe("Zaz");
    // The id is taken already, so this replaces the earlier Zaz instead of adding an eighth entry.
    set_.add(replacement);
    std::vector<std::string> order;
    for (const auto& c : set_.all()) {
        order.push_back(c->getId());
    }
    // Ids are compared byte by byte: Zaz comes before ZidEderuv because 'a' is less than 'i'.
    EXPECT_EQ(order, (std::vector<std::string>{"ChildProcesses", "HalvexClient", "IfStats",
                                               "PacketMonitoring", "ProcessExecutor", "Zaz",
                                               "ZidEderuv"}));
    EXPECT_EQ(set_.find("Zaz"), replacement);
    set_.remove("IfStats");
    set_.remove("Nobody");
    // Seven ids less IfStats make six. Removing an id that nobody has changes nothing.
    EXPECT_EQ(set_.all().size(), 6u);
}

TEST_F(ComponentTest, PhasesRunInIdOrderAndStopAtTheFirstFailure) {
    auto b = probe("B");
    auto a = probe("A");
    auto c = probe("C");
    // Added as C, A, B, so that a set which kept the order of insertion would fail the checks
    // below.
    set_.add(c);
    set_.add(a);
    set_.add(b);
    b->impl().failStart = VEL_ERR_TIMEDOUT;
    std::string failed;
    ASSERT_EQ(set_.initialiseAll(&failed), VEL_ERR_SUCCESS);
    EXPECT_TRUE(failed.empty());
    EXPECT_EQ(set_.startAll(&failed), VEL_ERR_TIMEDOUT);
    EXPECT_EQ(failed, "B");
    EXPECT_EQ(a->getState(), Component::Running);  // started before it: stays running
    EXPECT_EQ(b->getState(), Component::Initialised);
    EXPECT_EQ(c->getState(), Component::Initialised);
    // Only A is running by now. B and C are Initialised, so stopAll() calls no hook of theirs.
    set_.stopAll();
    set_.terminateAll();
    for (const auto& x : {a, b, c}) {
        EXPECT_EQ(x->getState(), Component::Allocated);
    }
    // The journal holds no names, so the remarks beside the entries tell whose they are. C never
    // appears under "start", because the phase ended with the failure of B.
    EXPECT_EQ(journal_, (Journal{"initialise", "initialise", "initialise",  // A B C
                                 "start", "start", "stop",                  // A, B fails
                                 "stop",                                    // A
                                 "terminate", "terminate", "terminate"}));
}

TEST(ComponentState, Texts) {
    EXPECT_STREQ(toString(Component::Unknown), "Unknown");
    EXPECT_STREQ(toString(Component::Initialising), "Initialising");
    EXPECT_STREQ(toString(Component::Stopping), "Stopping");
    EXPECT_STREQ(toString(static_cast<Component::State>(7)), "???");
}

}  // namespace
