/*
 * Keeps one process-wide flag; its release store pairs with the acquire load, so a reader seeing
 * true also sees earlier writes.
 */
#include "shell/main_window_flag.h"

#include <atomic>

namespace orv {
namespace {
std::atomic<bool> created{false};
}  // namespace

bool main_window_created() { return created.load(std::memory_order_acquire); }
void mark_main_window_created() { created.store(true, std::memory_order_release); }
void reset_main_window_created_for_testing() { created.store(false, std::memory_order_release); }

}  // namespace orv
