// The registry the engine's units share their services through: a service is
// found by its type, a need nobody met and a service provided twice refuse
// with both names, one type never answers for another, and a unit that
// declared what it needs, may use and provides is held to it.
#include "app-core/core/service_registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace brackmoor::core {
namespace {

struct Clock {
  int ticks = 0;
};
struct Ledger {
  int entries = 0;
};
/// A role and an implementation: only the type it was provided under finds it.
struct Role {
  virtual ~Role() = default;
  virtual int answer() const = 0;
};
struct Served final : Role {
  int answer() const override { return 42; }
};

TEST(ServiceRegistry, ANeededServiceIsTheOneProvidedUnderItsType) {
  ServiceRegistry registry;
  auto clock = std::make_shared<Clock>();
  ASSERT_TRUE(registry.provide<Clock>("clock unit", clock));
  ASSERT_TRUE(registry.provide<Role>("role unit", std::make_shared<Served>()));

  auto needed = registry.need<Clock>("reader");
  ASSERT_TRUE(needed);
  EXPECT_EQ(needed->get(), clock.get());
  ASSERT_TRUE(registry.need<Role>("reader"));
  EXPECT_EQ((*registry.need<Role>("reader"))->answer(), 42);
  // Provided as the role, not as its implementation.
  EXPECT_FALSE(registry.provided<Served>());
  EXPECT_EQ(registry.find<Ledger>(), nullptr);
}

TEST(ServiceRegistry, RefusalsNameTheUnitsAndTheService) {
  ServiceRegistry registry;
  auto missing = registry.need<Ledger>("usage");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "The unit \"usage\" needs core::(anonymous namespace)::Ledger, which no unit before it provides.");

  ASSERT_TRUE(registry.provide<Ledger>("record stores", std::make_shared<Ledger>()));
  auto twice = registry.provide<Ledger>("chat search", std::make_shared<Ledger>());
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().display(),
            "The unit \"chat search\" provides core::(anonymous namespace)::Ledger, which the unit \"record stores\" "
            "already provides.");
}

TEST(ServiceRegistry, AnEmptyServiceCountsAsProvided) {
  // A unit opened only for its rows provides nothing real, and the units
  // after it still open.
  ServiceRegistry registry;
  ASSERT_TRUE(registry.provide<Clock>("clock unit", nullptr));
  auto needed = registry.need<Clock>("reader");
  ASSERT_TRUE(needed);
  EXPECT_EQ(*needed, nullptr);
  EXPECT_TRUE(registry.provided<Clock>());
}

/// Whether a lookup found its service, without the service.
template <class Service>
Status reached(const Result<Service>& found) {
  if (found) return {};
  return std::unexpected(found.error());
}

TEST(ServiceRegistry, ADeclaredUnitReachesOnlyWhatItsDeclarationNames) {
  ServiceRegistry registry;
  registry.declare("clock unit", {.needs = {}, .may_use = {}, .provides = {typeid(Clock)}});
  registry.declare("reader", {.needs = {typeid(Clock)}, .may_use = {typeid(Ledger)}, .provides = {}});
  auto clock = std::make_shared<Clock>();
  ASSERT_TRUE(registry.provide<Clock>("clock unit", clock));

  // What it declared: the need is met, the may-use is absent and empty.
  auto needed = registry.need<Clock>("reader");
  ASSERT_TRUE(needed);
  EXPECT_EQ(needed->get(), clock.get());
  auto absent = registry.may_use<Ledger>("reader");
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, nullptr);
  // Provided later, the may-use is found.
  auto ledger = std::make_shared<Ledger>();
  ASSERT_TRUE(registry.provide<Ledger>("record stores", ledger));
  EXPECT_EQ(registry.may_use<Ledger>("reader")->get(), ledger.get());

  struct Case {
    const char* label;
    Status reached;
    std::string refusal;
  };
  const Case cases[] = {
      {"a need it did not declare", reached(registry.need<Ledger>("reader")),
       "The unit \"reader\" does not declare that it needs core::(anonymous namespace)::Ledger."},
      {"a may-use it declared as a need", reached(registry.may_use<Clock>("reader")),
       "The unit \"reader\" does not declare that it may use core::(anonymous namespace)::Clock."},
      {"a provision it did not declare", registry.provide<Role>("reader", std::make_shared<Served>()),
       "The unit \"reader\" does not declare that it provides core::(anonymous namespace)::Role."},
      {"a need of a unit that declares only what it provides", reached(registry.need<Clock>("clock unit")),
       "The unit \"clock unit\" does not declare that it needs core::(anonymous namespace)::Clock."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_FALSE(c.reached);
    EXPECT_EQ(c.reached.error().kind(), common::CoreErrorKind::Invalid);
    EXPECT_EQ(c.reached.error().display(), c.refusal);
  }
  // The refused provision left nothing behind.
  EXPECT_FALSE(registry.provided<Role>());
}

}  // namespace
}  // namespace brackmoor::core
