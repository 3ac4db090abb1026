#include "config/config.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

typedef slam::Config::ValueList ValueList;

// A thread's overlay answers that thread's lookups only: another thread reading
// the same store at the same time sees the store's own values, and defaults are
// recorded in the store, never in the overlay.
TEST(ConfigStore, ThreadOverlayIsSeenByItsThreadOnly) {
  slam::Config store;
  store.set_value("finder.corners", "800");
  slam::Config strategy;
  strategy.set_value("finder.corners", "600");

  std::string seen_by_worker, seen_meanwhile, seen_after;
  int worker_default = 0;
  std::thread worker([&] {
    store.set_thread_overlay(&strategy);
    seen_by_worker = store.get_string("finder.corners", "");
    std::thread other([&] { seen_meanwhile = store.get_string("finder.corners", ""); });
    other.join();
    worker_default = store.get_int("finder.missing", 5);
    store.set_thread_overlay(nullptr);
    seen_after = store.get_string("finder.corners", "");
  });
  worker.join();
  EXPECT_EQ(seen_by_worker, "600");
  EXPECT_EQ(seen_meanwhile, "800");
  EXPECT_EQ(seen_after, "800");
  EXPECT_EQ(store.get_string("finder.corners", ""), "800");
  EXPECT_EQ(worker_default, 5);
  EXPECT_EQ(store.get_values("finder.missing"), ValueList{"5"});
  EXPECT_EQ(strategy.get_values("finder.missing"), ValueList());

  // The overlay belongs to the store it was set on.
  slam::Config unrelated;
  unrelated.set_value("finder.corners", "1");
  std::thread third([&] {
    store.set_thread_overlay(&strategy);
    seen_by_worker = unrelated.get_string("finder.corners", "");
    store.set_thread_overlay(nullptr);
  });
  third.join();
  EXPECT_EQ(seen_by_worker, "1");
}

}  // namespace
