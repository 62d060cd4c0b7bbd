// The real pi's "--list-models" through the catalogue: its table, read from
// the models.json of an offline home, gives the scripted model.
#include "support/async.hpp"
#include "support/peers.hpp"
#include "support/temp_dir.hpp"
#include "zavd/models/models.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>

namespace zavd::models {
namespace {

// Starts the actual pi program and checks that one row of its printed table arrives as a complete
// choice. The same variables that point pi at its home are handed to the catalogue, so the program
// it starts reads that home.
TEST(ModelsPeer, PiListsTheModelsOfItsModelsFile) {
  ZAV_REQUIRE_PEER(pi, "pi");
  zav_test::TempDir tmp;
  zav_test::ScriptedModel model(tmp.path());
  ASSERT_TRUE(model.running()) << model.stderr_text();
  std::map<std::string, std::string> vars = zav_test::pi_home(tmp / "home", pi, model);
  const zav_core::MapEnvironment env(std::move(vars));
  runtime::BlockingPool pool(2);
  ModelSlots slots;
  Sources sources{env, *zav_core::system_clock(), pool, slots};
  auto listed = zav_test::run_sync(list(sources, zav_protocol::types::Harness::pi, std::nullopt));
  ASSERT_OK(listed);
  // The entry is searched for by id, because pi may list other models as well and in no order this
  // test relies on.
  const auto fake = std::find_if(listed->begin(), listed->end(),
                                 [](const ModelChoice& c) { return c.id == "fake/fake-model"; });
  ASSERT_NE(fake, listed->end()) << listed->size() << " models";
  EXPECT_EQ(fake->label, "fake-model");
  EXPECT_EQ(fake->group, "fake");
  EXPECT_EQ(fake->context, 200'000u);
}

}  // namespace
}  // namespace zavd::models
