// The registry the engine's units share their services through: a service is
// found by its type, a need nobody met and a service provided twice refuse
// with both names, and one type never answers for another.
#include "app-core/core/service_registry.h"

#include <gtest/gtest.h>

#include <memory>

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

}  // namespace
}  // namespace brackmoor::core
