// The coordinator: the state changes of the operations and what they leave,
// one operation at a time, cancellation and release putting the earlier
// state back, the creation from the stored pointer files, and the state's
// JSON form.
#include "engine/update/update_coordinator.h"

#include "common/json/json.h"
#include "engine/update/coordinator_state_json.h"
#include "engine/update/tests/support/update_fixture.h"
#include "updates/pointer_files.h"
#include "updates/update_storage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace brackmoor::engine::update_unit {
namespace {

using testing::UpdateTest;

// The tests put a coordinator into a known state, act on it, and compare its snapshot and the
// states its listener recorded with the expected state as a whole. An operation takes the
// coordinator's single slot when it begins and remembers the state of that moment. The mark and
// record functions then change the shared state, and finishing the operation or destroying it
// decides whether those changes stay. The later tests create coordinators from pointer files on
// disk and check the JSON members and phase words.
constexpr std::string_view kOrigin = "https://updates.example/";

// A state as a download in progress left it, so every change shows.
CoordinatorState busy_state() {
  CoordinatorState state;
  state.phase = UpdatePhase::Available;
  state.installed_version = "1.0.0";
  state.available_version = "1.1.0";
  // Agrees with the two counts below: 17 of 40 bytes is 42.5 percent.
  state.progress = 42.5;
  state.bytes_downloaded = 17;
  state.total_bytes = 40;
  state.notes = "notes";
  state.error = "earlier failure";
  return state;
}

// Adds nothing to the fixture and only gives these tests a group name. The recorder, the worker
// pool and the installed runtime come from UpdateTest, and gtest builds a new fixture for each
// test, so the record starts empty.
class CoordinatorTest : public UpdateTest {};

TEST_F(CoordinatorTest, EachStateChangeSetsItsFieldsAndNothingElse) {
  struct Case {
    const char* name;
    std::function<void(UpdateCoordinator&)> change;
    // Edits a copy of busy_state() to the wanted outcome. A field it doesn't mention is thereby
    // expected to keep its busy value, which is how an unwanted change gets noticed.
    std::function<void(CoordinatorState&)> expected;
  };
  const std::vector<Case> cases = {
      {"current", [](UpdateCoordinator& c) { mark_update_current(c, "1.2.0"); },
       [](CoordinatorState& s) {
         // The error isn't touched in this case: "earlier failure" stays until an operation
         // begins.
         s.phase = UpdatePhase::Current;
         s.installed_version = "1.2.0";
         s.available_version.reset();
         s.total_bytes.reset();
         s.notes.reset();
         s.progress = 0;
         s.bytes_downloaded = 0;
       }},
      {"available without a plan",
       [](UpdateCoordinator& c) { mark_update_available(c, "1.3.0", std::nullopt, std::nullopt); },
       [](CoordinatorState& s) {
         s.phase = UpdatePhase::Available;
         s.available_version = "1.3.0";
         // Passing no notes and no size clears the old values. Keeping them would show the notes
         // of 1.1.0 beside version 1.3.0.
         s.notes.reset();
         s.total_bytes.reset();
         s.progress = 0;
         s.bytes_downloaded = 0;
       }},
      {"available with notes and size", [](UpdateCoordinator& c) { mark_update_available(c, "1.3.0", "new", 99); },
       [](CoordinatorState& s) {
         s.phase = UpdatePhase::Available;
         s.available_version = "1.3.0";
         s.notes = "new";
         s.total_bytes = 99;
         s.progress = 0;
         s.bytes_downloaded = 0;
       }},
      {"download begins", [](UpdateCoordinator& c) { begin_download_progress(c, 500); },
       [](CoordinatorState& s) {
         // Only the counters start again. The phase stays as it was, because
         // begin_update_operation is what sets it to Downloading.
         s.total_bytes = 500;
         s.progress = 0;
         s.bytes_downloaded = 0;
       }},
      {"download complete", [](UpdateCoordinator& c) { mark_download_complete(c); },
       [](CoordinatorState& s) {
         s.phase = UpdatePhase::Ready;
         // The share is set to 100 whatever the counts say; here they stay at 17 of 40. The plain
         // "ready" change below leaves even the share alone, at 42.5.
         s.progress = 100;
       }},
      {"ready", [](UpdateCoordinator& c) { mark_update_ready(c); },
       [](CoordinatorState& s) { s.phase = UpdatePhase::Ready; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new coordinator for each case, so no change builds on the one before.
    auto coordinator = make_coordinator(kOrigin, busy_state());
    const std::size_t told = record.size();
    c.change(*coordinator);
    CoordinatorState expected = busy_state();
    c.expected(expected);
    EXPECT_EQ(snapshot_update_state(*coordinator), expected);
    // However many fields a change sets, the listener is told once, with the finished state.
    // Telling it after each field would show it mixtures such as a new version with the old size.
    ASSERT_EQ(record.size(), told + 1);
    EXPECT_EQ(record.states().back(), expected);
  }
}

TEST_F(CoordinatorTest, ProgressIsTheShareOfTheSizeCappedAtOneHundred) {
  struct Case {
    std::uint64_t received;
    std::uint64_t size;
    double progress;
  };
  // A size of 0 gives a share of 0 and not a division by zero, even with 7 bytes received. 300 of
  // 200 would be 150 percent and is capped at 100. The largest 64-bit count guards against
  // multiplying by 100 in integers, which would wrap round.
  const Case cases[] = {
      {50, 200, 25.0},
      {0, 0, 0.0},
      {7, 0, 0.0},
      {300, 200, 100.0},
      {200, 200, 100.0},
      {1, 3, 100.0 / 3.0},
      {std::numeric_limits<std::uint64_t>::max(), 1, 100.0},
  };
  auto coordinator = make_coordinator(kOrigin, busy_state());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.received) + "/" + std::to_string(c.size));
    // The same coordinator takes all the reports, and the count may fall from one to the next, as
    // from 300 to 200. Each report replaces the last one and nothing is added up.
    record_download_progress(*coordinator, c.received, c.size);
    const CoordinatorState state = snapshot_update_state(*coordinator);
    EXPECT_DOUBLE_EQ(state.progress, c.progress);
    // Only the share is capped. The byte count is stored as reported, so 300 of 200 stays 300.
    EXPECT_EQ(state.bytes_downloaded, c.received);
    EXPECT_EQ(state.total_bytes, c.size);
    EXPECT_EQ(state.phase, UpdatePhase::Available);
  }
}

TEST_F(CoordinatorTest, BeginShowsTheNewPhaseWithoutErrorAndRefusesASecondOperation) {
  auto coordinator = make_coordinator(kOrigin, busy_state());
  auto first = begin_update_operation(coordinator, UpdatePhase::Downloading);
  ASSERT_TRUE(first);
  EXPECT_TRUE(update_operation_running(*coordinator));
  CoordinatorState shown = busy_state();
  shown.phase = UpdatePhase::Downloading;
  shown.error.reset();
  ASSERT_EQ(record.size(), 1u);
  // The progress members still show what the earlier operation left.
  EXPECT_EQ(record.states().back(), shown);

  // The refusal doesn't depend on the phase asked for, not even when it equals the running one.
  for (const UpdatePhase phase : {UpdatePhase::Checking, UpdatePhase::Downloading, UpdatePhase::Installing}) {
    auto second = begin_update_operation(coordinator, phase);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), updates::UpdateError::invalid_metadata("An update operation is already running."));
  }
  EXPECT_EQ(snapshot_update_state(*coordinator), shown);
  // A refused begin must leave no trace: no state told to the listener, no changed field, and no
  // cancel of the operation that holds the slot.
  EXPECT_EQ(record.size(), 1u);
  EXPECT_FALSE(first->cancelled());
}

TEST_F(CoordinatorTest, AnOperationEndsByItsResult) {
  // 5 of 40 bytes is 12.5 percent. After a failure the counts stay where the download stopped, and
  // the stored error is the full message with its "network error: " prefix, though the error was
  // made from the bare text.
  auto failed_state = [] {
    CoordinatorState s = busy_state();
    s.phase = UpdatePhase::Error;
    s.bytes_downloaded = 5;
    s.progress = 12.5;
    s.error = "network error: server returned HTTP 404";
    return s;
  };
  // The sum of the steps in the loop: begin clears the error, the progress report writes 5 bytes,
  // and mark_download_complete sets Ready and 100 without raising the byte count.
  auto succeeded_state = [] {
    CoordinatorState s = busy_state();
    s.phase = UpdatePhase::Ready;
    s.progress = 100;
    s.bytes_downloaded = 5;
    s.error.reset();
    return s;
  };
  struct Case {
    const char* name;
    std::expected<CoordinatorState, updates::UpdateError> result;
    CoordinatorState expected;
  };
  const std::vector<Case> cases = {
      // Everything the operation changed is undone, the earlier error included.
      {"cancelled", std::unexpected(updates::UpdateError::cancelled()), busy_state()},
      {"failed", std::unexpected(updates::UpdateError::network("server returned HTTP 404")), failed_state()},
      {"succeeded", succeeded_state(), succeeded_state()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto coordinator = make_coordinator(kOrigin, busy_state());
    auto operation = begin_update_operation(coordinator, UpdatePhase::Downloading);
    ASSERT_TRUE(operation);
    // Changes the counts in all three cases, so that the cancelled one has something to undo.
    record_download_progress(*coordinator, 5, 40);
    if (c.result) {
      mark_download_complete(*coordinator);
    }
    // The result is handed back unchanged, so a caller can return it directly.
    auto returned = finish_update_operation(*operation, c.result);
    EXPECT_EQ(returned, c.result);
    EXPECT_EQ(snapshot_update_state(*coordinator), c.expected);
    EXPECT_EQ(record.states().back(), c.expected);
    // The flag is set after every kind of end, success included. Once an operation has finished,
    // it therefore doesn't tell whether a cancel was requested; the result does.
    EXPECT_TRUE(operation->cancelled());
    // The slot is free at once, and letting the finished operation go
    // changes nothing more.
    EXPECT_FALSE(update_operation_running(*coordinator));
    // The destructor in the next line must see that the operation has ended. If it put the earlier
    // state back once more, the result just stored would be lost and the listener told again.
    const std::size_t told = record.size();
    { UpdateOperation gone = std::move(*operation); }
    EXPECT_EQ(record.size(), told);
    auto next = begin_update_operation(coordinator, UpdatePhase::Checking);
    EXPECT_TRUE(next);
  }
}

TEST_F(CoordinatorTest, AnOperationLetGoWithoutFinishingPutsTheEarlierStateBack) {
  auto coordinator = make_coordinator(kOrigin, busy_state());
  std::shared_ptr<std::atomic<bool>> flag;
  {
    auto operation = begin_update_operation(coordinator, UpdatePhase::Checking);
    ASSERT_TRUE(operation);
    // Takes a share in the flag, so that it can still be read after the operation is gone.
    flag = operation->watch().flag;
    // Clears the offered version, the notes and the counts, so that a restore which forgot one of
    // them would show.
    mark_update_current(*coordinator, "1.0.0");
    // The new object now owns the slot and is destroyed first at the end of the block, followed by
    // the emptied original. Only one of them may release the slot and restore the state.
    UpdateOperation moved = std::move(*operation);
    EXPECT_TRUE(update_operation_running(*coordinator));
  }
  // Letting the operation go also sets its flag, so work that still holds a copy of it learns that
  // it should stop.
  EXPECT_TRUE(flag->load());
  EXPECT_FALSE(update_operation_running(*coordinator));
  EXPECT_EQ(snapshot_update_state(*coordinator), busy_state());
  EXPECT_EQ(record.states().back(), busy_state());
}

TEST_F(CoordinatorTest, CancelSetsTheRunningFlagAndDoesNothingWithoutOperation) {
  auto coordinator = make_coordinator(kOrigin, busy_state());
  // With no operation running there is nothing to flag, and the listener hears nothing.
  cancel_update_task(*coordinator);
  EXPECT_EQ(record.size(), 0u);
  EXPECT_EQ(snapshot_update_state(*coordinator), busy_state());

  auto operation = begin_update_operation(coordinator, UpdatePhase::Downloading);
  ASSERT_TRUE(operation);
  const std::uint64_t seen = operation->watch().wake.generation();
  EXPECT_FALSE(operation->cancelled());
  cancel_update_task(*coordinator);
  EXPECT_TRUE(operation->cancelled());
  // The flag alone wouldn't be noticed by code that is waiting. The cancel also moves the
  // generation on, so a waiter that compares it with the value read earlier sees that something
  // happened.
  EXPECT_GT(operation->watch().wake.generation(), seen);
  // The cancel alone changes no state; the operation's end does.
  EXPECT_EQ(snapshot_update_state(*coordinator).phase, UpdatePhase::Downloading);
  finish_update_operation(*operation, std::unexpected(updates::UpdateError::cancelled()));
  EXPECT_EQ(snapshot_update_state(*coordinator), busy_state());

  // The next operation gets a fresh flag.
  auto next = begin_update_operation(coordinator, UpdatePhase::Checking);
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->cancelled());
}

TEST_F(CoordinatorTest, CreationReadsThePendingAndTrialReleases) {
  struct Case {
    const char* name;
    // Whether the storage folder is created before the coordinator. The cases that write a pointer
    // file need it.
    bool storage;
    std::optional<std::string> pending;
    std::optional<std::string> trial;
    UpdatePhase phase;
    std::string installed;
    std::optional<std::string> available;
  };
  // A trial release counts as the installed version, so 1.1.0 replaces the runtime's own 1.0.0,
  // and the phase stays Idle. A pending release becomes the available version and makes the phase
  // Ready. With both files each rule applies by itself: 1.1.0 installed, 1.2.0 available.
  const Case cases[] = {
      {"no storage folder yet", false, {}, {}, UpdatePhase::Idle, "1.0.0", {}},
      {"empty storage", true, {}, {}, UpdatePhase::Idle, "1.0.0", {}},
      {"pending", true, "1.2.0", {}, UpdatePhase::Ready, "1.0.0", "1.2.0"},
      {"trial", true, {}, "1.1.0", UpdatePhase::Idle, "1.1.0", {}},
      {"pending and trial", true, "1.2.0", "1.1.0", UpdatePhase::Ready, "1.1.0", "1.2.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so pointer files of an earlier one can't be found again.
    testing::ScratchFolder folder;
    // Hides the fixture's member of the same name, which is why the worker pool is reached through
    // this->runtime further down.
    auto runtime = std::make_shared<const updates::UpdateRuntime>(testing::test_runtime(folder.path()));
    if (c.storage) {
      ASSERT_TRUE(updates::ensure_update_storage(*runtime));
    }
    const std::filesystem::path storage = runtime->update_storage_folder;
    if (c.pending) {
      ASSERT_TRUE(updates::write_pending_pointer(storage / "pending.json", {*c.pending}));
    }
    if (c.trial) {
      updates::TrialPointer trial;
      trial.version = *c.trial;
      ASSERT_TRUE(updates::write_trial_pointer(storage / "trial.json", trial));
    }
    auto coordinator = create_update_coordinator(runtime, record.listener(), this->runtime.blocking_pool(), kOrigin);
    ASSERT_TRUE(coordinator) << updates::update_error_message(coordinator.error());
    CoordinatorState expected;
    expected.phase = c.phase;
    expected.installed_version = c.installed;
    expected.available_version = c.available;
    EXPECT_EQ(snapshot_update_state(**coordinator), expected);
    EXPECT_FALSE(update_operation_running(**coordinator));
    EXPECT_FALSE(read_download_path(**coordinator));
    EXPECT_FALSE((*coordinator)->checked_manifest());
    // Compares addresses: the coordinator keeps the runtime object it was given and not a copy of
    // it.
    EXPECT_EQ(&coordinator_runtime(**coordinator), runtime.get());
  }
  // Creating a coordinator is no state change, so none of the five told the listener anything.
  EXPECT_EQ(record.size(), 0u);
}

TEST_F(CoordinatorTest, AnUnreadablePointerFileFailsTheCreation) {
  ASSERT_TRUE(updates::ensure_update_storage(*update_runtime));
  // A folder in place of the file exists but can't be read as one. That differs from a missing
  // file, which is normal and gives the Idle phase; here the creation must fail and not pass over
  // the pointer.
  std::filesystem::create_directory(update_runtime->update_storage_folder / "pending.json");
  auto coordinator = create_update_coordinator(update_runtime, record.listener(), runtime.blocking_pool(), kOrigin);
  EXPECT_FALSE(coordinator);
}

TEST_F(CoordinatorTest, TheStateAsJsonHasItsTenMembersInOrder) {
  CoordinatorState fresh;
  fresh.phase = UpdatePhase::Idle;
  fresh.installed_version = "1.0.0";
  // Comparing the whole text fixes the order of the members as well, and shows that a missing
  // value is written as null and not left out. updateKind and automaticInstallAvailable appear
  // although the test sets neither.
  EXPECT_EQ(common::json::to_string(serialize_coordinator_state(fresh)),
            R"({"phase":"idle","installedVersion":"1.0.0","availableVersion":null,"updateKind":"code",)"
            R"("automaticInstallAvailable":true,"progress":0.0,"bytesDownloaded":0,"totalBytes":null,)"
            R"("notes":null,"error":null})");
  const boost::json::object busy = serialize_coordinator_state(busy_state());
  EXPECT_EQ(busy.at("availableVersion"), "1.1.0");
  EXPECT_EQ(busy.at("progress"), 42.5);
  EXPECT_EQ(busy.at("bytesDownloaded"), 17u);
  EXPECT_EQ(busy.at("totalBytes"), 40u);
  EXPECT_EQ(busy.at("notes"), "notes");
  EXPECT_EQ(busy.at("error"), "earlier failure");
  // JSON has no form for NaN or infinity, so such a share becomes null and the rest of the text
  // stays valid.
  for (double odd : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    CoordinatorState state = busy_state();
    state.progress = odd;
    EXPECT_TRUE(serialize_coordinator_state(state).at("progress").is_null());
  }
}

TEST_F(CoordinatorTest, EachPhaseIsWrittenAsTheDesktopReadsIt) {
  const std::pair<UpdatePhase, const char*> phases[] = {
      {UpdatePhase::Idle, "idle"},
      {UpdatePhase::Checking, "checking"},
      {UpdatePhase::Current, "current"},
      {UpdatePhase::Available, "available"},
      {UpdatePhase::Downloading, "downloading"},
      {UpdatePhase::Ready, "ready"},
      {UpdatePhase::Installing, "installing"},
      {UpdatePhase::Error, "error"},
  };
  // The words are written out in the table and not derived from the enum, so a changed word in the
  // output fails here.
  for (const auto& [phase, text] : phases) {
    SCOPED_TRACE(text);
    CoordinatorState state = busy_state();
    state.phase = phase;
    EXPECT_EQ(serialize_coordinator_state(state).at("phase"), text);
  }
}

}  // namespace
}  // namespace brackmoor::engine::update_unit
