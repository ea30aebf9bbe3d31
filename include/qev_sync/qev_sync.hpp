// Everything the qev_sync library offers, in one include.
#pragma once

#include <qev_sync/editor_files.hpp>
#include <qev_sync/git.hpp>
#include <qev_sync/report.hpp>
#include <qev_sync/settings.hpp>
#include <qev_sync/sync.hpp>
#include <qev_sync/sync_loop.hpp>
#include <qev_sync/timestamp.hpp>
#include <qev_sync/version.hpp>
