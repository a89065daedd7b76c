/*
 * Checks a gate that calls must pass before they commit, and what is left open once it closes. A
 * call counts as the current one on a thread while a CallScope for it lives there, and the gate
 * judges whichever call is current. The tests cover each combination of gate and call state, the
 * nesting of scopes, and the order of probe events.
 */
#include "orbel/core/base/commit_gate.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace orbel::core {
namespace {

enum class Caller { NoCall, Running, Committed, Answered };

// A call in the state `caller` names, made current on this thread by the returned scope's owner.
std::shared_ptr<GatedCall> call_in(CommitGate& gate, Caller caller) {
  // A null call stands for a thread that works for no call.
  if (caller == Caller::NoCall) return nullptr;
  auto call = std::make_shared<GatedCall>("store");
  if (caller == Caller::Committed || caller == Caller::Answered) {
    // The scope ends with this block, so the call is committed but no longer current on return.
    // The test has to make it current again.
    CallScope scope(call);
    EXPECT_TRUE(gate.pass());
  }
  if (caller == Caller::Answered) gate.answered(*call);
  return call;
}

TEST(CommitGateTest, AClosedGateLetsThroughOnlyTheCallsThatCommittedAndAwaitTheirAnswer) {
  struct Case {
    bool closed;
    Caller caller;
    bool passes;
    bool committed_after;
  };
  // The columns are the fields of Case in order. Once the gate is closed, an answered call is
  // refused although it still counts as committed.
  const Case cases[] = {
      {false, Caller::NoCall, true, false},   {false, Caller::Running, true, true},
      {false, Caller::Committed, true, true}, {false, Caller::Answered, true, true},
      {true, Caller::NoCall, false, false},   {true, Caller::Running, false, false},
      {true, Caller::Committed, true, true},  {true, Caller::Answered, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "closed " << c.closed << ", caller " << static_cast<int>(c.caller));
    CommitGate gate;
    // Must come before close(), because a closed gate would refuse the pass that commits the call.
    auto call = call_in(gate, c.caller);
    if (c.closed) gate.close();
    EXPECT_EQ(gate.is_closed(), c.closed);
    CallScope scope(call);
    EXPECT_EQ(gate.pass(), c.passes);
    if (call) {
      EXPECT_EQ(call->committed(), c.committed_after);
    }
  }
}

TEST(CommitGateTest, ACallScopeLastsOnItsThreadAndGivesBackTheOneBefore) {
  auto outer = std::make_shared<GatedCall>("outer");
  auto inner = std::make_shared<GatedCall>("inner");
  EXPECT_EQ(current_gated_call(), nullptr);
  {
    CallScope a(outer);
    {
      CallScope b(inner);
      EXPECT_EQ(current_gated_call(), inner);
    }
    EXPECT_EQ(current_gated_call(), outer);
    // Starts out non-null, so the null seen afterwards must have been written by the other thread.
    // The join makes reading it here race-free.
    std::shared_ptr<GatedCall> elsewhere = outer;
    std::thread([&] { elsewhere = current_gated_call(); }).join();
    EXPECT_EQ(elsewhere, nullptr) << "another thread works for no call";
  }
  EXPECT_EQ(current_gated_call(), nullptr);
}

TEST(CommitGateTest, TheProbeSeesEachMomentInOrder) {
  // Null stands for no current call and is recorded as "-".
  struct Recorder final : CommitGate::Probe {
    std::vector<std::string> seen;
    void asking(const GatedCall* call) noexcept override {
      seen.push_back("asking " + (call ? call->name() : std::string("-")));
    }
    void passed(const GatedCall* call) noexcept override {
      seen.push_back("passed " + (call ? call->name() : std::string("-")));
    }
    void refused(const GatedCall* call) noexcept override {
      seen.push_back("refused " + (call ? call->name() : std::string("-")));
    }
    void answering(const GatedCall& call) noexcept override {
      seen.push_back("answering " + call.name());
    }
    void closed() noexcept override { seen.push_back("closed"); }
  } recorder;
  CommitGate gate;
  // The gate is given a plain pointer. The recorder is declared before the gate and so is
  // destroyed after it.
  gate.set_probe(&recorder);
  auto call = std::make_shared<GatedCall>("import");
  {
    CallScope scope(call);
    EXPECT_TRUE(gate.pass());
  }
  gate.answering(*call);
  gate.close();
  // Closing twice is allowed and reports "closed" once.
  gate.close();
  // The scope has ended by now, so this request is recorded without a call name.
  EXPECT_FALSE(gate.pass());
  EXPECT_EQ(recorder.seen,
            (std::vector<std::string>{"asking import", "passed import", "answering import",
                                      "closed", "asking -", "refused -"}));
}

}  // namespace
}  // namespace orbel::core
