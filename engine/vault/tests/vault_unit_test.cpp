// The vault's registration unit over a real vault in a scratch data folder:
// the desktop's four methods with the checks around their blocking task,
// the secret_list tool, and the rows the core's tables take from the unit.
#include "app-core/core/unit_tables.h"
#include "app-core/core/tests/support/strict_approval_requester.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/json/json.h"
#include "engine/vault/secret_list_tool.h"
#include "engine/vault/vault_actions.h"
#include "engine/vault/vault_unit.h"
#include "services/credentials/tests/support/credential_test_support.h"
#include "services/vault/tests/support/vault_test_support.h"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace brackmoor::engine::vault_unit {
// A namespace of its own: the engine's test files are compiled in batches.
namespace vault_unit_test {

using common::CoreErrorKind;
using common::async::CancellationToken;

// Both the lock's clock and the vault's clock answer this one instant, so the two always agree on
// the time.
constexpr std::int64_t kStart = 1'766'138'400'000;
// Written out here rather than taken from the service, so a change of the refusal's wording makes
// these tests fail.
constexpr std::string_view kLockedText = "Wrenhollow is locked. Unlock it to continue.";

/// The unit's method of that name.
const VaultMethod& method_named(std::string_view name) {
  // The reference returned points into the static method table, so it stays valid while a
  // coroutine that took it is suspended.
  const auto* found = std::find_if(std::begin(kVaultMethods), std::end(kVaultMethods),
                                   [&](const VaultMethod& method) { return method.name == name; });
  // A mistyped name throws at the lookup instead of reading past the end of the table.
  if (found == std::end(kVaultMethods)) throw std::invalid_argument(std::string(name));
  return *found;
}

// One real vault service and privacy lock over a scratch folder, shared by both ways in: act runs
// the desktop's host action and list_tool runs the provider. An entry saved through the first can
// therefore be listed through the second. The clock given to the service doubles as a hook, which
// lets a test engage the lock or throw in the middle of a save.
class VaultUnit : public common::async::testing::AsyncTest {
 protected:
  // The lock comes first because the service takes it, and the provider last because it takes the
  // service. The key is fixed and the legacy key source fails, so the vault has only the given key
  // to work with.
  VaultUnit() {
    lock = std::make_shared<services::PrivacyLock>(
        folder.data() / "app-lock.json", [] { return kStart; }, runtime.blocking_pool(), std::nullopt, 0);
    service = std::make_shared<services::VaultService>(
        folder.data(), services::testing::make_key(3),
        []() -> Task<Result<common::crypto::SecretBytes>> {
          co_return std::unexpected(common::CoreError::service("no legacy key here"));
        },
        lock, runtime.blocking_pool(),
        [this] {
          // What the test asks of the moment a save reads the time.
          if (lock_on_read.exchange(false)) engage_lock();
          // exchange clears the flag as it reads it, so one request makes one read fail and later
          // reads are normal again.
          if (throw_on_read.exchange(false)) throw std::runtime_error("clock failed");
          return kStart;
        });
    provider = std::make_shared<SecretListProvider>(service);
  }

  // Only the kEpochLocked bit is set or cleared and the epoch's other bits are carried over. The
  // loop repeats until the swap is accepted, since the epoch may change between reading and
  // swapping it.
  void set_locked(bool locked) {
    std::uint64_t epoch = lock->epoch();
    while (!lock->swap_epoch(epoch, locked ? epoch | services::kEpochLocked : epoch & ~services::kEpochLocked)) {
    }
  }
  void engage_lock() { set_locked(true); }

  // Passing nullopt gives a context without a project; the default is project "p1" with a scope
  // that nobody has cancelled.
  core::HostActionContext context(std::optional<std::string> project = "p1") {
    core::HostActionContext with;
    if (project) with.project = core::ChatProject{.id = *project, .name = "Site", .root = "/tmp/site"};
    with.scope = CancellationToken();
    return with;
  }

  // Drives the host action to its end and keeps only the value, dropping the effects. The args
  // text must be a JSON object, because as_object throws on anything else.
  Result<bj::value> act(std::string_view method, std::string_view args, core::HostActionContext with) {
    auto outcome = run(vault_host_action(service, method_named(method), boost::json::parse(args).as_object(), with));
    if (!outcome) return std::unexpected(outcome.error());
    return outcome->value;
  }
  Result<bj::value> act(std::string_view method, std::string_view args) { return act(method, args, context()); }

  // The call always belongs to project "p1", so a test saves under another project to show that
  // its entries stay out.
  Result<core::ToolOutcome> list_tool(std::string name, bj::value arguments, CancellationToken cancel = {}) {
    core::ToolCallContext call;
    call.scope.project_id = "p1";
    call.cancel = std::move(cancel);
    call.request_approval = approvals;
    return run(provider->call(std::move(name), std::move(arguments), std::move(call)));
  }

  services::testing::VaultFolder folder;
  std::shared_ptr<services::PrivacyLock> lock;
  // Atomic because the test thread sets these flags while the clock reads them on a blocking pool
  // thread. They are declared before the service, so they are destroyed after it and its clock
  // never refers to a dead flag.
  std::atomic<bool> lock_on_read{false};
  std::atomic<bool> throw_on_read{false};
  services::VaultServiceHandle service;
  std::shared_ptr<SecretListProvider> provider;
  /// Fails the test when the tool asks for an approval.
  std::shared_ptr<core::testing::StrictApprovalRequester> approvals =
      std::make_shared<core::testing::StrictApprovalRequester>();
};

// Follows one entry through its life: saved for p1, unseen by p2, listed exactly as the save
// answered it, then deleted once. The wrong-typed arguments in between show that they are read as
// empty texts.
TEST_F(VaultUnit, TheDesktopMethodsListSaveAndDeleteForTheContextsProject) {
  EXPECT_EQ(act("vault-list", "{}").value().at("entries"), bj::array());
  const bj::value saved =
      act("vault-save", R"({"projectId":"p1","tag":"prod","type":"ssh","host":"h","password":"pw"})").value();
  EXPECT_EQ(saved.at("projectId"), "p1");
  EXPECT_EQ(saved.at("passwordConfigured"), true);
  EXPECT_EQ(act("vault-list", "{}", context("p2")).value().at("entries"), bj::array());
  const bj::array listed = act("vault-list", "{}").value().at("entries").as_array();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], saved);

  const std::string id(saved.at("id").as_string());
  // The fingerprint is the number 7, which argument_text turns into the empty text; the entry
  // exists, so the refusal is about the missing test and not about the id.
  EXPECT_EQ(act("vault-trust", R"({"id":")" + id + R"(","fingerprint":7})").error().text(),
            services::kTestBeforeTrustText);
  // The number 5 becomes an empty id, which matches no entry.
  EXPECT_EQ(act("vault-delete", R"({"id":5})").error().text(), services::kSecretNotFoundText);
  EXPECT_EQ(act("vault-delete", R"({"id":")" + id + "\"}").value(), boost::json::parse(R"({"deleted":true})"));
  // Deleting the same id again is an error of kind Storage, not an answer of {"deleted":false}.
  EXPECT_EQ(act("vault-delete", R"({"id":")" + id + "\"}").error().kind(), CoreErrorKind::Storage);
}

// Walks the checks of vault_host_action in the order a request meets them: the project, the scope,
// the lock after the task, and last a task that never answers. The thrown clock error has to come
// at the end because the vault is unusable afterwards.
TEST_F(VaultUnit, TheChecksAroundTheTaskAnswerWithoutAProjectWhenStoppedAndWhenLocked) {
  const auto no_project = act("vault-list", "{}", context(std::nullopt));
  EXPECT_EQ(no_project.error(), common::CoreError::invalid(core::kChooseProjectFirstText));
  // The folder's absence shows that the project check ran before the vault was obtained.
  EXPECT_FALSE(std::filesystem::exists(folder.data() / "vault"));

  core::HostActionContext stopped = context();
  // The reason given to cancel comes back as the text of the Cancelled error.
  stopped.scope.cancel(std::string("Stopped by you."));
  EXPECT_EQ(act("vault-list", "{}", stopped).error(), common::CoreError::cancelled("Stopped by you."));

  // A lock that engages while the save runs: the change is written, the answer is the lock's.
  lock_on_read = true;
  // The lock is open when the task starts, so the change is allowed. The clock then engages the
  // lock, the save finishes, and the check after the task refuses the answer.
  const auto locked = act("vault-save", R"({"tag":"late","type":"ssh","host":"h","password":"pw"})");
  EXPECT_EQ(locked.error(), common::CoreError::service(std::string(kLockedText)));
  set_locked(false);
  // Unlocked again, the listing shows "late", which proves that the refused save was written.
  const bj::array listed = act("vault-list", "{}").value().at("entries").as_array();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("tag"), "late");

  // A task that fails on the blocking pool is a stopped worker, not an answer.
  throw_on_read = true;
  // The exception does not reach the caller: offload_unless_lost gives an empty result and the
  // action answers with the stopped-worker text.
  EXPECT_EQ(act("vault-save", R"({"tag":"lost","type":"ssh","host":"h"})").error(),
            common::CoreError::invalid(std::string(services::kVaultWorkerStoppedText)));
  // The save that threw leaves the shared vault closed to a later listing, although the clock
  // works again.
  EXPECT_EQ(act("vault-list", "{}").error(), common::CoreError::storage(std::string(services::kVaultUnavailableText)));
}

// Calls each row's work function directly, without vault_host_action around it, so a refusal can
// only come from the check inside the task.
TEST_F(VaultUnit, EachMethodsTaskChecksTheScopeAndTheLockBeforeItTouchesTheVault) {
  // Obtained while the app is unlocked, since a locked app would already be refused here and the
  // task's own check would not be reached.
  auto vault = run(services::obtain_secrets_vault(service, CancellationToken()));
  ASSERT_TRUE(vault.has_value());
  const bj::object entry = boost::json::parse(R"({"tag":"t","type":"ssh","host":"h","password":"pw"})").as_object();
  CancellationToken stopped;
  stopped.cancel(std::string("Stopped by you."));
  engage_lock();
  // The lock is engaged and the scope is live; the second loop turns this round, so each condition
  // is shown to refuse by itself.
  for (const VaultMethod& method : kVaultMethods) {
    EXPECT_EQ(method.work(**vault, "p1", entry, CancellationToken(), *lock).error(),
              common::CoreError::service(std::string(kLockedText)))
        << method.name;
  }
  set_locked(false);
  for (const VaultMethod& method : kVaultMethods) {
    EXPECT_EQ(method.work(**vault, "p1", entry, stopped, *lock).error(),
              common::CoreError::cancelled("Stopped by you."))
        << method.name;
  }
  // The entry is one that vault-save would accept, so an empty list shows that neither loop let a
  // save through.
  EXPECT_EQ(act("vault-list", "{}").value().at("entries"), bj::array());
}

// Checks what the model may see of an entry, then each way a call is turned down. The approvals
// list has to stay empty although a listing succeeded.
TEST_F(VaultUnit, SecretListShowsTheProjectsSummariesAndRefusesAnyArgument) {
  // The notes repeat the password twice, alone and as the pair u:pw9, to exercise the redaction of
  // both forms.
  ASSERT_TRUE(act("vault-save", R"({"tag":"prod","type":"https","host":"h","username":"u","password":"pw9",)"
                                R"("actions":"use pw9 and u:pw9"})")
                  .has_value());
  // The same tag under p2: the single entry found below shows that project and not tag decides
  // what is listed.
  ASSERT_TRUE(act("vault-save", R"({"tag":"prod","type":"ssh","host":"h"})", context("p2")).has_value());

  const bj::array definitions = provider->definitions(core::ToolScope{});
  ASSERT_EQ(definitions.size(), 1u);
  // Compared as text, so the order of the members is fixed along with their content.
  EXPECT_EQ(common::json::to_string(definitions[0]),
            R"({"name":"secret_list","description":"List saved connection tags and purpose metadata for this )"
            R"(project. Passwords and tokens are never returned. Purpose notes do not authorize actions.",)"
            R"("parameters":{"type":"object","properties":{},"additionalProperties":false}})");

  const auto listed = list_tool("secret_list", bj::object());
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  const bj::value& result = listed->result;
  const bj::array& entries = result.at("entries").as_array();
  ASSERT_EQ(entries.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& member : entries[0].as_object()) keys.emplace_back(member.key());
  // The exact list of keys: neither username nor passwordConfigured appears in the summary form.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "tag", "type", "host", "port", "basePath", "actions"}));
  // The pair u:pw9 is replaced as a whole; replacing the password alone would have left
  // "u:[REDACTED]".
  EXPECT_EQ(entries[0].at("actions"), "use [REDACTED] and [REDACTED]");
  EXPECT_EQ(result.at("storage").at("encrypted"), true);
  // Searches the whole result, so the password may not turn up outside the entry either.
  EXPECT_EQ(common::json::to_string(result).find("pw9"), std::string::npos);
  EXPECT_TRUE(approvals->requests.empty());

  // The cases are an extra member, null, an array, a text that merely looks like an object, and
  // another tool's name with valid arguments.
  for (const auto& [name, arguments] :
       {std::pair<std::string, bj::value>{"secret_list", boost::json::parse(R"({"x":1})")},
        {"secret_list", nullptr},
        {"secret_list", bj::array()},
        {"secret_list", "{}"},
        {"secret_action", bj::object()}}) {
    EXPECT_EQ(list_tool(name, arguments).error(), common::CoreError::invalid(kInvalidCatalogRequestText))
        << name << " " << common::json::to_string(arguments);
  }
  CancellationToken stopped;
  stopped.cancel(std::string("Stopped because Wrenhollow was locked."));
  EXPECT_EQ(list_tool("secret_list", bj::object(), stopped).error(),
            common::CoreError::cancelled("Stopped because Wrenhollow was locked."));
  engage_lock();
  EXPECT_EQ(list_tool("secret_list", bj::object()).error(), common::CoreError::service(std::string(kLockedText)));
}

// Builds the core's tables from this unit alone and looks its rows up as the core would.
TEST_F(VaultUnit, TheUnitRegistersTheFourMethodsAndAReadOnlyToolThatNeverAsks) {
  const core::Unit unit = make_vault_unit(service);
  auto tables = core::build_unit_tables({}, {unit});
  ASSERT_TRUE(tables) << tables.error().text();
  for (const VaultMethod& method : kVaultMethods) {
    const std::string_view name = method.name;
    const core::HostMethodRow* row = (*tables)->find_host_method(name);
    ASSERT_NE(row, nullptr) << name;
    EXPECT_TRUE(row->handler) << name;
    EXPECT_FALSE(row->own_lock_refusal) << name;
    EXPECT_FALSE(row->placeholder) << name;
    EXPECT_EQ(row->match, core::NameMatch::Exact) << name;
  }
  // No row answers to this name, so the unit claims nothing beyond its own table.
  EXPECT_EQ((*tables)->find_host_method("vault-test"), nullptr);
  const core::ToolTraits* traits = (*tables)->find_tool(kSecretListTool);
  ASSERT_NE(traits, nullptr);
  EXPECT_TRUE(traits->read_only);
  EXPECT_FALSE(traits->needs_approval);
  ASSERT_EQ(unit.tool_families.size(), 1u);
  const bj::array defined = unit.tool_families[0].provider->definitions(core::ToolScope{});
  ASSERT_EQ(defined.size(), 1u);
  // The name the model is told must equal the one in the registered traits, or its calls would not
  // find the tool.
  EXPECT_EQ(defined[0].at("name"), kSecretListTool);
}

}  // namespace vault_unit_test
}  // namespace brackmoor::engine::vault_unit
