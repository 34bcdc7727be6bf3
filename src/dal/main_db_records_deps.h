// What the record operations of MainDB (main_db_records.inc) need in scope
// where main_db.h declares the class: the shared records and the standard
// containers their results use.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <tuple>
#include <variant>

#include "models/agent_reports.h"
#include "models/dashboards.h"
#include "models/services.h"
#include "models/sources.h"
