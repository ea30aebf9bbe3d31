// The settings store's moments that tests put another writer's file into.
#pragma once

#include <functional>

#include <qev_sync/settings.hpp>

namespace qev {

namespace test_hooks {
// Each runs once (and is then cleared), so that tests can put another
// writer's file in place at that moment:
// after an unreadable settings.json was judged, before it is moved aside;
inline std::function<void()> before_move_aside;
// in place of the pause before an unreadable file is looked at again;
inline std::function<void()> pause_before_second_look;
// after the new file is on disk, before the check that the old one is
// still the file read, and the rename.
inline std::function<void()> before_rename;
}  // namespace test_hooks

}  // namespace qev
